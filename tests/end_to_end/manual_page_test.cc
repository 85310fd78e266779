// The manual page's X-Sign recipe, run as printed against the built proxy:
// a reader who follows it with the right key sees "signed" for a fetch and
// for its replay, and with any other key does not.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"

namespace inetproxy {
namespace {

using namespace testing;

// The shell lines of the page's one example under its X-SIGN heading.
std::string XSignRecipe() {
  std::ifstream page(std::string(TEST_SOURCE_DIR) + "/../man/internet-proxy.8.scd");
  std::string line;
  std::string recipe;
  bool inSection = false;
  bool inBlock = false;
  while (std::getline(page, line)) {
    if (line.rfind("# ", 0) == 0) inSection = line == "# X-SIGN";
    if (!inSection) continue;
    if (line == "```") {
      if (inBlock) return recipe;
      inBlock = true;
      continue;
    }
    if (inBlock) recipe += line + "\n";
  }
  return std::string();
}

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (std::size_t at = text->find(from); at != std::string::npos;
       at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

struct RecipeRun {
  int exitCode = -1;
  std::string output;
};

// The recipe with the page's key file, proxy port and URL replaced by the
// test's, run by sh in the proxy's directory (where it writes its "head").
RecipeRun RunRecipe(const RunningProxy& proxy, std::uint16_t port, const std::string& keyFile,
                    const std::string& url) {
  std::string script = XSignRecipe();
  ReplaceAll(&script, "/var/lib/internet-proxy/signing-key", keyFile);
  ReplaceAll(&script, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(port));
  ReplaceAll(&script, "http://example.test/", url);
  ProxyProcess shell;
  RecipeRun run;
  if (!shell.StartProgram("/bin/sh",
                          {"-c", "cd \"$1\" && exec 1>&2 && " + script, "sh", proxy.directory})) {
    ADD_FAILURE() << shell.Output();
    return run;
  }
  run.exitCode = shell.WaitExit(20000);
  run.output = shell.Output();
  return run;
}

TEST(ManualPageTest, TheXSignRecipeVerifiesAFetchAndItsReplay) {
  const std::string recipe = XSignRecipe();
  ASSERT_NE(recipe.find("md5sum"), std::string::npos) << recipe;

  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&response](const OriginRequest&) {
    return OriginReply{SendBytes(response), CloseConnection()};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/page");
  const std::string rightKey = proxy.directory + "/right-key";
  const std::string wrongKey = proxy.directory + "/wrong-key";
  std::ofstream(rightKey) << TestSigningKey << "\n";
  std::ofstream(wrongKey) << "Test-Key.43\n";

  struct Case {
    const char* label;
    std::uint16_t port;
    const std::string* keyFile;
    bool signedForIt;
  };
  const Case cases[] = {
      {"fetch, right key", proxy.fetchPort, &rightKey, true},
      {"replay, right key", proxy.replayPort, &rightKey, true},
      {"replay, wrong key", proxy.replayPort, &wrongKey, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecipeRun run = RunRecipe(proxy, c.port, *c.keyFile, url);
    EXPECT_EQ(run.exitCode, c.signedForIt ? 0 : 1) << run.output;
    EXPECT_EQ(run.output, c.signedForIt ? "signed\n" : "") << run.output;
  }
}

}  // namespace
}  // namespace inetproxy
