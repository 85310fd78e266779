// The choice of mode by the first two characters of the command-line tail.
// Tails that name no mode are checked in-process (they do nothing there);
// tails that name one run the built binary, with the service entry kept in a
// directory of the test's own so that nothing on the machine is touched.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host/service_host.h"
#include "tests/support/proxy_process.h"

namespace inetproxy {
namespace {

using testing::ChildSignal;
using testing::ProxyProcess;

TEST(HandleServiceCommandTest, TailsThatNameNoMode) {
  const char* tails[] = {"", "n", "-", "x", "-x", "-X", "-p80", "-P", "x-n", "--n", " -n", "n-"};
  for (const char* tail : tails) {
    SCOPED_TRACE(tail);
    std::string copy = tail;
    EXPECT_EQ(HandleServiceCommand(copy.data()), 0);
  }
  EXPECT_EQ(HandleServiceCommand(nullptr), 0);
}

// A unit directory of the test's own, removed at the end.
struct UnitDirectory {
  UnitDirectory() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() /
           ("proxy-units-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path);
  }
  ~UnitDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

TEST(EntryModeTest, ServiceEntryModesIgnoreLetterCase) {
  UnitDirectory empty;
  UnitDirectory installed;
  std::FILE* unit = std::fopen((installed.path / "internet-proxy.service").c_str(), "w");
  ASSERT_NE(unit, nullptr);
  std::fclose(unit);

  struct Case {
    std::vector<std::string> arguments;
    const std::filesystem::path* unitDirectory;
    std::string line;
  };
  // Only paths that touch no real service: queries, removal of an absent
  // entry, installation over a present one.
  const Case cases[] = {
      {{"-v"}, &empty.path, "The service is not installed"},
      {{"-V"}, &empty.path, "The service is not installed"},
      {{"-Vxyz"}, &installed.path, "The service is currently installed"},
      {{"-u"}, &empty.path, "Internet Proxy is not installed"},
      {{"-U", "-p1"}, &empty.path, "Internet Proxy is not installed"},
      {{"-I", "-p1"}, &installed.path, "Internet Proxy is already installed"},
      {{"-iq"}, &installed.path, "Internet Proxy is already installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(c.arguments, {"INTERNET_PROXY_UNIT_DIR=" + c.unitDirectory->string()}));
    EXPECT_EQ(proxy.WaitExit(10000), 0);
    std::string output = proxy.Output();
    EXPECT_EQ(output, c.line + "\n");
  }
}

TEST(EntryModeTest, ForegroundRunIgnoresLetterCaseAndTheRestOfTheToken) {
  const char* modes[] = {"-n", "-N", "-nfoo"};
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    std::uint16_t port = testing::FreeLoopbackPortPair();
    ASSERT_NE(port, 0);
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start({mode, "-p" + std::to_string(port)}));
    EXPECT_TRUE(proxy.WaitForLine("Internet Proxy: information 105 EventStarted", 10000))
        << proxy.Output();
    EXPECT_TRUE(testing::WaitForLoopbackPort(port, 10000));
    proxy.SendSignal(ChildSignal::Terminate);
    EXPECT_EQ(proxy.WaitExit(10000), 0) << proxy.Output();
  }
}

TEST(EntryModeTest, OtherTailsTakeTheServicePathAndShowTheUsageOutsideIt) {
  // Not started by the service manager (no NOTIFY_SOCKET): nothing is
  // started; whoever ran it by hand is told how, and the run fails.
  std::uint16_t port = testing::FreeLoopbackPortPair();
  ASSERT_NE(port, 0);
  const std::vector<std::vector<std::string>> tails = {{},
                                                       {"n"},
                                                       {"--helpme"},
                                                       {"-p" + std::to_string(port), "--help"},
                                                       {"-x", "-p" + std::to_string(port)},
                                                       {"-p" + std::to_string(port), "-n"}};
  for (const auto& arguments : tails) {
    SCOPED_TRACE(arguments.empty() ? std::string("(empty)") : arguments[0]);
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(arguments));
    EXPECT_EQ(proxy.WaitExit(10000), 2) << proxy.Output();
    std::string output = proxy.Output();
    // After the reports of the tokens that are no options.
    EXPECT_NE(output.find("Usage: internet-proxy -n|-i|-u|-v [options]\n"), std::string::npos)
        << output;
    for (const char* mentioned :
         {"-p<port>", "-C<port>", "-R<host>:<port>", "-s<bytes>", "-L<format>", "-e<seconds>",
          "-m[<address>:]<port>", "INTERNET_PROXY_EVENT_LOG=stderr"}) {
      EXPECT_NE(output.find(mentioned), std::string::npos) << mentioned;
    }
    EXPECT_EQ(proxy.CountLines("105 EventStarted"), 0) << output;
    EXPECT_FALSE(testing::WaitForLoopbackPort(port, 0));
  }
}

// What one of the two requests wrote to standard output, or to standard
// error, and its exit code; run through a shell that hands the chosen stream
// to the collector and drops the other.
struct InformationRun {
  int exitCode = -1;
  std::string output;
};
InformationRun RunForInformation(const std::vector<std::string>& arguments, bool standardOutput,
                                 const std::vector<std::string>& environment = {}) {
  std::string script = standardOutput ? "exec 3>&2; exec \"$0\" \"$@\" 2>/dev/null 1>&3"
                                      : "exec \"$0\" \"$@\" 1>/dev/null";
  std::vector<std::string> shellArguments = {"-c", script, INTERNET_PROXY_BINARY};
  shellArguments.insert(shellArguments.end(), arguments.begin(), arguments.end());
  ProxyProcess process;
  InformationRun run;
  if (!process.StartProgram("/bin/sh", shellArguments, environment)) {
    ADD_FAILURE() << process.Output();
    return run;
  }
  run.exitCode = process.WaitExit(10000);
  run.output = process.Output();
  return run;
}

// --help and --version come before the mode letters: they start nothing,
// read no key (even a broken key source is left alone), touch no service
// entry, and answer on standard output with exit code 0. The tail's first
// token asks for them, whatever follows it.
TEST(EntryModeTest, HelpAndVersionAnswerOnStandardOutputAndStartNothing) {
  UnitDirectory units;
  const std::vector<std::string> environment = {
      "INTERNET_PROXY_UNIT_DIR=" + units.path.string(), "INTERNET_PROXY_SIGNING_KEY",
      "INTERNET_PROXY_SIGNING_KEY_FILE=/nonexistent/key", "PATH=/nonexistent"};

  InformationRun version = RunForInformation({"--version", "-n"}, true, environment);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.output, std::string("internet-proxy ") + PROXY_VERSION + "\n");

  InformationRun help = RunForInformation({"--help"}, true, environment);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.output.rfind("Usage: internet-proxy -n|-i|-u|-v [options]\n", 0), 0u)
      << help.output;
  // Every option the build reads, and this system's stop and events.
  for (const char* option :
       {"-p<port>", "-P<host>:<port>", "-b<address>", "-a<address/prefix>", "-c<n>", "-w<n>",
        "-t<seconds>", "-o<seconds>", "-l<path>", "-C<port>", "-R<host>:<port>", "-s<bytes>",
        "--help", "--version", "SIGTERM", "systemctl stop internet-proxy.service", "journal"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }

  for (const char* request : {"--help", "--version"}) {
    SCOPED_TRACE(request);
    InformationRun errors = RunForInformation({request}, false, environment);
    EXPECT_EQ(errors.exitCode, 0);
    EXPECT_EQ(errors.output, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(units.path));
}

}  // namespace
}  // namespace inetproxy
