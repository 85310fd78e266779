// Where the proxy's certificate authority comes from: an operator's pair
// named by the two variables, or one made once in the state directory and
// found there by every later start; and every way a pair can be wrong,
// each failing the start with an event that names the files and holds
// nothing of the key.
#include "proxy/certificate_authority_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/event_capture.h"
#include "tests/support/scoped_environment.h"

namespace inetproxy {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;

constexpr std::int64_t Now = 1'800'000'000;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

unsigned Mode(const fs::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 0777;
}

// The base64 body of a PEM text: what must never reach an event.
std::string PemBody(const std::string& pem) {
  std::size_t begin = pem.find('\n');
  std::size_t end = pem.find("-----END");
  if (begin == std::string::npos || end == std::string::npos) return pem;
  return pem.substr(begin + 1, std::min<std::size_t>(end - begin - 1, 40));
}

class CertificateAuthorityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::TlsAvailable()) GTEST_SKIP() << "no TLS in this build";
    unsigned char random[8];
    ASSERT_TRUE(platform::FillRandom(random, sizeof random));
    std::string suffix;
    for (unsigned char byte : random) suffix += "0123456789abcdef"[byte & 0x0f];
    root = fs::temp_directory_path() / ("ca-store-test-" + suffix);
    ASSERT_TRUE(fs::create_directory(root));
    state = root / "state";
    stateVariable = std::make_unique<ScopedEnvironment>("STATE_DIRECTORY", state.c_str());
  }
  void TearDown() override {
    std::error_code error;
    if (!root.empty()) fs::remove_all(root, error);
  }

  std::unique_ptr<platform::CertificateAuthority> Load() {
    TakenCertificateAuthority taken;
    return LoadCertificateAuthority(&taken, Now);
  }

  fs::path StoredCertificate() const { return state / CaCertificateFileName; }
  fs::path StoredKey() const { return state / CaKeyFileName; }

  fs::path root;
  fs::path state;
  std::unique_ptr<ScopedEnvironment> stateVariable;
  ScopedEnvironment certificateVariable{"INTERNET_PROXY_CA_FILE", nullptr};
  ScopedEnvironment keyVariable{"INTERNET_PROXY_CA_KEY_FILE", nullptr};
  testing::ScopedEventCapture events;
};

TEST_F(CertificateAuthorityStoreTest, MadeOnceOwnerOnlyAndFoundByEveryLaterStart) {
  auto made = Load();
  ASSERT_NE(made, nullptr) << ::testing::PrintToString(events.Messages());
  EXPECT_EQ(Mode(StoredKey()), 0600u);
  EXPECT_EQ(Mode(StoredCertificate()) & 0600u, 0600u);
  EXPECT_EQ(ReadFile(StoredCertificate()), made->CertificatePem());
  std::string keyPem = ReadFile(StoredKey());
  EXPECT_NE(keyPem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(events.Messages(),
            std::vector<std::string>{"Made a certificate authority for intercepted CONNECTs: "
                                     "clients that are to trust this proxy need its "
                                     "certificate, " +
                                     StoredCertificate().string()});

  events.Clear();
  auto again = Load();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->CertificatePem(), made->CertificatePem());
  EXPECT_EQ(ReadFile(StoredKey()), keyPem);
  EXPECT_TRUE(events.Messages().empty());

  // Its leaves are for the host asked for.
  std::string error;
  EXPECT_NE(again->MintLeaf("example.test", Now, 3600, &error), nullptr) << error;
}

TEST_F(CertificateAuthorityStoreTest, AnOperatorsPairIsUsedAndNothingIsStored) {
  auto own = platform::CertificateAuthority::Generate("operator CA", Now, nullptr);
  ASSERT_NE(own, nullptr);
  fs::path certificate = root / "own.pem";
  fs::path key = root / "own-key.pem";
  WriteFile(certificate, own->CertificatePem());
  WriteFile(key, own->KeyPem());
  ScopedEnvironment certificateSet("INTERNET_PROXY_CA_FILE", certificate.c_str());
  ScopedEnvironment keySet("INTERNET_PROXY_CA_KEY_FILE", key.c_str());
  TakenCertificateAuthority taken;
  TakeCertificateAuthoritySettings(&taken);
  // Taken out of the environment, so no child sees them.
  EXPECT_EQ(std::getenv("INTERNET_PROXY_CA_FILE"), nullptr);
  EXPECT_EQ(std::getenv("INTERNET_PROXY_CA_KEY_FILE"), nullptr);
  auto loaded = LoadCertificateAuthority(&taken, Now);
  ASSERT_NE(loaded, nullptr) << ::testing::PrintToString(events.Messages());
  EXPECT_EQ(loaded->CertificatePem(), own->CertificatePem());
  EXPECT_FALSE(taken.hasCertificateFile);
  EXPECT_FALSE(fs::exists(state));
}

// Every pair that cannot be used stops the start, says which files, and
// leaves the files as they were.
TEST_F(CertificateAuthorityStoreTest, AWrongPairFailsTheStartNamingTheFilesAndNeverTheKey) {
  auto first = platform::CertificateAuthority::Generate("first", Now, nullptr);
  auto second = platform::CertificateAuthority::Generate("second", Now, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  std::string cert = StoredCertificate().string();
  std::string key = StoredKey().string();
  struct Case {
    const char* name;
    std::string certificate;  // "-": no file
    std::string key;
    std::string message;  // the first message, cut after the file names
  };
  const std::vector<Case> cases = {
      {"mismatched", first->CertificatePem(), second->KeyPem(),
       "Cannot use the certificate authority of " + cert + " and " + key + ": "},
      {"damaged key", first->CertificatePem(), first->KeyPem().substr(0, 60),
       "Cannot use the certificate authority of " + cert + " and " + key + ": "},
      {"not PEM", "hello\n", first->KeyPem(),
       "Cannot use the certificate authority of " + cert + " and " + key + ": "},
      {"key alone", "-", first->KeyPem(),
       "The certificate authority is incomplete: " + key + " is there but " + cert +
           " is not; put it back, or remove " + key + " to have a new authority made"},
      {"certificate alone", first->CertificatePem(), "-",
       "The certificate authority is incomplete: " + cert + " is there but " + key +
           " is not; put it back, or remove " + cert + " to have a new authority made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.Clear();
    fs::remove_all(state);
    fs::create_directories(state);
    if (c.certificate != "-") WriteFile(StoredCertificate(), c.certificate);
    if (c.key != "-") WriteFile(StoredKey(), c.key);
    EXPECT_EQ(Load(), nullptr);
    std::vector<std::string> messages = events.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].substr(0, c.message.size()), c.message);
    for (const std::string& pem : {first->KeyPem(), second->KeyPem()}) {
      EXPECT_EQ(messages[0].find(PemBody(pem)), std::string::npos);
    }
    EXPECT_EQ(messages[0].find("PRIVATE KEY"), std::string::npos);
    // Nothing was replaced or made.
    EXPECT_EQ(fs::exists(StoredCertificate()), c.certificate != "-");
    EXPECT_EQ(fs::exists(StoredKey()), c.key != "-");
    if (c.key != "-") {
      EXPECT_EQ(ReadFile(StoredKey()), c.key);
    }
  }

  // One variable without the other, and an operator's file that is not
  // there.
  events.Clear();
  {
    ScopedEnvironment only("INTERNET_PROXY_CA_FILE", cert.c_str());
    EXPECT_EQ(Load(), nullptr);
  }
  {
    ScopedEnvironment certificateSet("INTERNET_PROXY_CA_FILE", (root / "none.pem").c_str());
    ScopedEnvironment keySet("INTERNET_PROXY_CA_KEY_FILE", key.c_str());
    EXPECT_EQ(Load(), nullptr);
  }
  EXPECT_EQ(events.Messages(),
            (std::vector<std::string>{
                "INTERNET_PROXY_CA_FILE and INTERNET_PROXY_CA_KEY_FILE must be set together: the "
                "certificate authority's certificate and its key",
                "Cannot read the certificate authority's file " + (root / "none.pem").string() +
                    " : errno = 2"}));
}

TEST(CertificateAuthorityNameTest, NamesTheHostAndARandomIdentifierWithinACommonName) {
  std::string name = GeneratedAuthorityName("build-host.example");
  EXPECT_EQ(name.rfind("internet-proxy CA build-host.example ", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("internet-proxy CA build-host.example ").size() + 8);
  EXPECT_NE(GeneratedAuthorityName("build-host.example"), name);
  EXPECT_LE(GeneratedAuthorityName(std::string(200, 'h') + "\n;").size(), 64u);
  EXPECT_EQ(GeneratedAuthorityName("").size(), std::string("internet-proxy CA ").size() + 8);
}

}  // namespace
}  // namespace inetproxy
