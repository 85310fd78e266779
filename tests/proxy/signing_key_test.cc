#include "proxy/signing_key.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/files.h"

namespace inetproxy {
namespace {

namespace fs = std::filesystem;

// Global because the observer is a plain function and gets no pointer to the fixture.
std::vector<std::string> loggedTexts;

// Joins the identifier and all strings of an event, as in "107 text", so one search over the
// result finds a key in whichever string it was put.
void ObserveEvent(const char*, const platform::EventRecord& record) {
  std::string text = std::to_string(record.identifier);
  for (int i = 0; i < record.stringCount; ++i) {
    text += ' ';
    text += record.strings[i];
  }
  loggedTexts.push_back(text);
}

// Binary mode keeps "\r\n" as written. The stream is a temporary that closes at the end of its
// statement, so the contents are in the file before the caller goes on.
void WriteFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// A file that can't be opened reads as an empty string; a caller that must tell the two apart
// checks for existence first.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every variable the lookup reads is cleared for the test and restored
// afterwards; the files live in a private temporary directory.
class SigningKeyTest : public ::testing::Test {
 protected:
  // The position matters: saved holds the old values in this same order, and TearDown pairs the
  // two by index.
  static constexpr const char* Variables[] = {"INTERNET_PROXY_SIGNING_KEY",
                                              "INTERNET_PROXY_SIGNING_KEY_FILE",
                                              "CREDENTIALS_DIRECTORY",
                                              "STATE_DIRECTORY",
                                              "XDG_STATE_HOME",
                                              "HOME",
                                              "INTERNET_PROXY_EVENT_LOG"};

  void SetUp() override {
    for (const char* name : Variables) {
      const char* value = std::getenv(name);
      // Copied before the variable is unset, since the pointer from getenv need not stay valid
      // after that. An unset variable is kept apart from an empty one, so that TearDown can
      // restore either.
      saved.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    // Must follow the loop, which clears this variable too; being in the list, it is also put back
    // afterwards.
    setenv("INTERNET_PROXY_EVENT_LOG", "stderr", 1);
    unsigned char random[8];
    ASSERT_TRUE(platform::FillRandom(random, sizeof random));
    std::string suffix;
    for (unsigned char byte : random) {
      // The low four bits of each byte pick one digit: 0xa7 gives 7. Eight bytes make a suffix of
      // eight digits.
      suffix += "0123456789abcdef"[byte & 0x0f];
    }
    directory = fs::temp_directory_path() / ("signing-key-test-" + suffix);
    // create_directory returns false for a directory that already exists, so a name in use fails
    // the test instead of sharing its files.
    ASSERT_TRUE(fs::create_directory(directory));
    loggedTexts.clear();
    platform::SetEventObserverForTesting(ObserveEvent);
    // A valid key of eleven characters that no place in these tests holds. Finding it later means
    // that no load replaced it.
    SetSigningKeyForTesting("unset-key-0");
  }

  void TearDown() override {
    platform::SetEventObserverForTesting(nullptr);
    for (std::size_t i = 0; i < saved.size(); ++i) {
      if (saved[i]) {
        setenv(Variables[i], saved[i]->c_str(), 1);
      } else {
        unsetenv(Variables[i]);
      }
    }
    fs::remove_all(directory);
  }

  // 0 or 1 from LoadSigningKey; on 0 the one event 107 is checked for a
  // clear text that never holds the key candidate.
  int Load(const std::string& candidate = "") {
    loggedTexts.clear();
    int result = LoadSigningKey(&taken);
    if (result == 0) {
      EXPECT_EQ(loggedTexts.size(), 1u);
      for (const std::string& text : loggedTexts) {
        EXPECT_EQ(text.rfind("107 ", 0), 0u) << text;
        if (!candidate.empty()) {
          EXPECT_EQ(text.find(candidate), std::string::npos) << text;
        }
      }
    } else {
      EXPECT_TRUE(loggedTexts.empty());
    }
    return result;
  }

  std::vector<std::optional<std::string>> saved;
  fs::path directory;
  // What the entry would have taken out of the environment.
  TakenSigningKey taken;
};

TEST_F(SigningKeyTest, AcceptsExactlyElevenPrintableAsciiCharacters) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The accepted characters run from '!' to '~', and one row uses both ends. Apart from the rows
  // on length, the refused texts have eleven characters too, so a single bad character is the
  // cause.
  const Case cases[] = {
      {"abcdefghijk", true},
      {"!~#$%&'()*+", true},
      {"0123456789A", true},
      {"abcdefghij", false},    // 10
      {"abcdefghijkl", false},  // 12
      {"", false},
      {"abcde fghij", false},  // blank
      {"abcdefghij\t", false},
      {"abcdefghij\x7f", false},
      {"abcdefghij\xc3", false},
      {std::string("abcde\0fghij", 11), false},
  };
  for (const Case& c : cases) {
    // The length is passed along, so a zero byte in the middle counts as a character and is
    // refused instead of ending the text early.
    EXPECT_EQ(IsValidSigningKey(c.text.data(), static_cast<int>(c.text.size())), c.valid)
        << '"' << c.text << '"';
  }
}

TEST_F(SigningKeyTest, TakesTheKeyFromTheFirstPlaceThatHasOne) {
  fs::path keyFile = directory / "key-file";
  fs::path credentials = directory / "credentials";
  fs::path state = directory / "state";
  // All places are filled at once with different valid keys, and then drop out one by one, so each
  // load shows which place comes next. The second line of this file must be ignored.
  WriteFile(keyFile, "fromKeyFile\nsecond line\n");
  WriteFile(credentials / "signing-key", "fromCredent\n");
  WriteFile(state / "signing-key", "fromStateDi\n");
  setenv("INTERNET_PROXY_SIGNING_KEY", "fromEnviron", 1);
  setenv("INTERNET_PROXY_SIGNING_KEY_FILE", keyFile.c_str(), 1);
  setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
  setenv("STATE_DIRECTORY", state.c_str(), 1);

  ASSERT_EQ(Load(), 1);
  EXPECT_STREQ(SigningKey(), "fromEnviron");
  // Both variables left the environment once read.
  EXPECT_EQ(std::getenv("INTERNET_PROXY_SIGNING_KEY"), nullptr);
  EXPECT_EQ(std::getenv("INTERNET_PROXY_SIGNING_KEY_FILE"), nullptr);
  // Set again because the first load removed it, although that load took its key from the other
  // variable.
  setenv("INTERNET_PROXY_SIGNING_KEY_FILE", keyFile.c_str(), 1);
  ASSERT_EQ(Load(), 1);
  EXPECT_STREQ(SigningKey(), "fromKeyFile");
  EXPECT_EQ(std::getenv("INTERNET_PROXY_SIGNING_KEY_FILE"), nullptr);
  ASSERT_EQ(Load(), 1);
  EXPECT_STREQ(SigningKey(), "fromCredent");
  // Unlike the two key variables, this one is not removed by a load, so the test has to do it to
  // reach the state directory.
  unsetenv("CREDENTIALS_DIRECTORY");
  ASSERT_EQ(Load(), 1);
  EXPECT_STREQ(SigningKey(), "fromStateDi");
}

TEST_F(SigningKeyTest, ATakenKeyIsLoadedLaterAndWipedFromTheEnvironment) {
  setenv("INTERNET_PROXY_SIGNING_KEY", "takenEarly1", 1);
  char* inEnvironment = std::getenv("INTERNET_PROXY_SIGNING_KEY");
  ASSERT_NE(inEnvironment, nullptr);
  TakeSigningKeySettings(&taken);
  EXPECT_EQ(std::getenv("INTERNET_PROXY_SIGNING_KEY"), nullptr);
  // The bytes the environment held are overwritten, not only unlinked.
  EXPECT_EQ(std::string(inEnvironment).find("takenEarly1"), std::string::npos);
  ASSERT_EQ(Load(), 1);
  EXPECT_STREQ(SigningKey(), "takenEarly1");
}

TEST_F(SigningKeyTest, RefusesInvalidKeysAndUnreadableFilesWithoutShowingThem) {
  struct Case {
    const char* name;
    const char* keyVariable;    // nullptr: unset
    const char* fileContents;   // nullptr: no key file variable; "-": a missing file
    const char* stateContents;  // nullptr: no stored key
    const char* candidate;      // what must not appear in the log
  };
  // A place that holds a bad key ends the lookup; it isn't passed over for the next one. "has a
  // blank" and "stored key!" are eleven characters long, so the blank is what makes them invalid.
  const Case cases[] = {
      {"short key", "short", nullptr, nullptr, "short"},
      {"key with a blank", "has a blank", nullptr, nullptr, "has a blank"},
      {"empty key", "", nullptr, nullptr, ""},
      {"long file key", nullptr, "muchTooLongKey\n", nullptr, "muchTooLongKey"},
      {"empty key file", nullptr, "", nullptr, ""},
      {"missing key file", nullptr, "-", nullptr, ""},
      {"bad stored key", nullptr, nullptr, "stored key!\n", "stored key!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsetenv("INTERNET_PROXY_SIGNING_KEY");
    unsetenv("INTERNET_PROXY_SIGNING_KEY_FILE");
    // A directory for each case, so a key stored by one can't be found by the next.
    fs::path state = directory / c.name / "state";
    fs::create_directories(state);
    // A usable place for a new key is always there, so the refusal must come from the bad key and
    // not from having nowhere to generate one.
    setenv("STATE_DIRECTORY", state.c_str(), 1);
    if (c.keyVariable != nullptr) {
      setenv("INTERNET_PROXY_SIGNING_KEY", c.keyVariable, 1);
    }
    if (c.fileContents != nullptr) {
      fs::path file = directory / c.name / "key";
      if (std::string(c.fileContents) != "-") {
        WriteFile(file, c.fileContents);
      }
      // Set even when the file was not written: a key file that is named but missing is refused,
      // not treated as if none had been named.
      setenv("INTERNET_PROXY_SIGNING_KEY_FILE", file.c_str(), 1);
    }
    if (c.stateContents != nullptr) {
      WriteFile(state / "signing-key", c.stateContents);
    }
    EXPECT_EQ(Load(c.candidate), 0);
    EXPECT_STREQ(SigningKey(), "unset-key-0") << "the key in force is kept";
    if (c.stateContents == nullptr) {
      EXPECT_FALSE(fs::exists(state / "signing-key")) << "nothing generated after a refusal";
    }
  }
}

TEST_F(SigningKeyTest, GeneratesAPrivateKeyOnceAndReusesIt) {
  struct Case {
    const char* variable;
    const char* value;  // relative to the test directory
    const char* keyPath;
  };
  // STATE_DIRECTORY holds the key directly, while the other two get a subdirectory of the proxy's
  // own, for HOME below .local/state.
  const Case cases[] = {
      {"STATE_DIRECTORY", "state", "state/signing-key"},
      {"XDG_STATE_HOME", "xdg", "xdg/internet-proxy/signing-key"},
      {"HOME", "home", "home/.local/state/internet-proxy/signing-key"},
  };
  std::vector<std::string> keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    // The later places are set as well and must be ignored.
    for (const Case& other : cases) {
      unsetenv(other.variable);
    }
    bool later = false;
    for (const Case& other : cases) {
      // Turns true at the current case and stays so. In the second round STATE_DIRECTORY stays
      // unset while XDG_STATE_HOME and HOME are set, and the key must land under the first of
      // them.
      later = later || &other == &c;
      if (later) {
        setenv(other.variable, (directory / other.value).c_str(), 1);
      }
    }
    // The directories for the other two are left missing, so the load has to create the whole path
    // to the key.
    if (std::string(c.variable) == "STATE_DIRECTORY") {
      fs::create_directories(directory / c.value);
    }

    ASSERT_EQ(Load(), 1);
    std::string key = SigningKey();
    ASSERT_EQ(key.size(), 11u);
    for (char ch : key) {
      // Generated keys use letters and digits only, which is narrower than what is accepted. The
      // cast is needed because isalnum is undefined for negative values.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << key;
    }
    fs::path stored = directory / c.keyPath;
    ASSERT_TRUE(fs::exists(stored));
    EXPECT_EQ(ReadFile(stored), key + "\n");
    // Read and write for the owner and nothing for anyone else, compared exactly.
    EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Puts another key in force, so the next load has to fetch the stored one from the file to
    // pass.
    SetSigningKeyForTesting("unset-key-0");
    ASSERT_EQ(Load(), 1);
    EXPECT_EQ(SigningKey(), key) << "a later start reuses the stored key";
    keys.push_back(key);
  }
  // Each place got a key of its own, so the generator doesn't return a fixed value.
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
}

TEST_F(SigningKeyTest, UsesTheStoredKeyWhenTheCredentialsHoldNone) {
  fs::path credentials = directory / "credentials";
  fs::create_directories(credentials);
  // The credentials directory exists but has no file named signing-key. That is no error, and the
  // lookup moves on to the state directory.
  WriteFile(credentials / "other-secret", "x\n");
  setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
  setenv("XDG_STATE_HOME", directory.c_str(), 1);
  // Both line-end characters have to be dropped: with the '\r' left on, the key would have twelve
  // characters and be refused.
  WriteFile(directory / "internet-proxy" / "signing-key", "storedKey01\r\n");
  ASSERT_EQ(Load(), 1);
  EXPECT_STREQ(SigningKey(), "storedKey01");
}

TEST_F(SigningKeyTest, FailsWhenThereIsNoPlaceToKeepAKey) {
  // SetUp has cleared all the variables, so there is neither a key to read nor a directory to keep
  // a new one in.
  EXPECT_EQ(Load(), 0);
  // HOME names a regular file, below which no directory can be created, so a key that can't be
  // stored makes the load fail.
  setenv("HOME", (directory / "file-not-directory").c_str(), 1);
  WriteFile(directory / "file-not-directory", "x");
  EXPECT_EQ(Load(), 0);
}

}  // namespace
}  // namespace inetproxy
