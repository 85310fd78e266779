#include "proxy/signing_key.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/events.h"
#include "platform/files.h"
#include "platform/process.h"

namespace inetproxy {
namespace {

constexpr char KeyVariable[] = "INTERNET_PROXY_SIGNING_KEY";
constexpr char KeyFileVariable[] = "INTERNET_PROXY_SIGNING_KEY_FILE";
constexpr char KeyFileName[] = "signing-key";
constexpr char KeyRules[] = "exactly 11 printable ASCII characters";
// The name of the state directory that keeps a generated key; the service
// entry names the directory it has made for the service the same.
constexpr char ApplicationName[] = "internet-proxy";

char signingKey[SigningKeyLength + 1] = {};

void Keep(const char* key) {
  std::memcpy(signingKey, key, SigningKeyLength);
  signingKey[SigningKeyLength] = '\0';
}

enum class FileKey { Loaded, Missing, Failed };

// Reads the key from a file's first line. Missing is reported only when the
// file does not exist and `mayBeMissing` allows it; every other failure is
// logged (without the key).
FileKey ReadKeyFile(const std::string& path, bool mayBeMissing) {
  std::string line;
  if (!platform::ReadFirstLine(path.c_str(), &line)) {
    int error = platform::LastError();
    if (mayBeMissing && error == ENOENT) {
      return FileKey::Missing;
    }
    LogMessage("Cannot read the signing key file %s : errno = %d", path.c_str(), error);
    return FileKey::Failed;
  }
  bool valid = IsValidSigningKey(line.data(), static_cast<int>(line.size()));
  if (valid) {
    Keep(line.data());
  }
  // The line holds the key; it is not left behind in freed memory.
  std::fill(line.begin(), line.end(), '\0');
  if (!valid) {
    LogMessage("Invalid signing key in %s: its first line must be %s", path.c_str(), KeyRules);
    return FileKey::Failed;
  }
  return FileKey::Loaded;
}

// 11 characters drawn evenly from A-Z, a-z and 0-9: random bytes of 248 or
// more are thrown away, so that every character is equally likely.
bool GenerateKey(char key[SigningKeyLength]) {
  static constexpr char Alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned AlphabetSize = sizeof Alphabet - 1;
  constexpr unsigned Usable = 256 / AlphabetSize * AlphabetSize;
  int filled = 0;
  while (filled < SigningKeyLength) {
    unsigned char random[32];
    if (!platform::FillRandom(random, sizeof random)) {
      return false;
    }
    for (unsigned char byte : random) {
      if (byte < Usable && filled < SigningKeyLength) {
        key[filled++] = Alphabet[byte % AlphabetSize];
      }
    }
  }
  return true;
}

int LoadOrCreateStoredKey() {
  std::string directory = platform::StateDirectory(ApplicationName);
  if (directory.empty()) {
    LogMessage("No place to keep the signing key: set %s, %s", KeyVariable,
               platform::StateDirectorySettings());
    return 0;
  }
  std::string path = directory + "/" + KeyFileName;
  FileKey stored = ReadKeyFile(path, true);
  if (stored != FileKey::Missing) {
    return stored == FileKey::Loaded ? 1 : 0;
  }

  char key[SigningKeyLength + 1] = {};
  if (!GenerateKey(key)) {
    LogMessage("Cannot generate a signing key : errno = %d", platform::LastError());
    return 0;
  }
  if (!platform::MakeDirectories(directory)) {
    LogMessage("Cannot create the directory %s for the signing key : errno = %d", directory.c_str(),
               platform::LastError());
    return 0;
  }
  std::string contents = std::string(key, SigningKeyLength) + "\n";
  bool written = platform::WriteNewPrivateFile(path, contents);
  int error = platform::LastError();
  std::fill(contents.begin(), contents.end(), '\0');
  if (written) {
    Keep(key);
    std::memset(key, 0, sizeof key);
    return 1;
  }
  std::memset(key, 0, sizeof key);
  // Another start created it in between: that key is the one to share.
  if (error == EEXIST) {
    return ReadKeyFile(path, false) == FileKey::Loaded ? 1 : 0;
  }
  LogMessage("Cannot store the signing key at %s : errno = %d", path.c_str(), error);
  return 0;
}

int LoadFromTheFirstSource(const TakenSigningKey& taken) {
  if (taken.hasKey) {
    if (!IsValidSigningKey(taken.key.data(), static_cast<int>(taken.key.size()))) {
      LogMessage("Invalid signing key in %s: it must be %s", KeyVariable, KeyRules);
      return 0;
    }
    Keep(taken.key.data());
    return 1;
  }
  if (taken.hasKeyFile) {
    return ReadKeyFile(taken.keyFile, false) == FileKey::Loaded ? 1 : 0;
  }
  if (std::string credentials = platform::CredentialsDirectory(); !credentials.empty()) {
    // The credentials may hold other things and no key; then the stored key
    // is used as without them.
    FileKey fromCredentials = ReadKeyFile(credentials + "/" + KeyFileName, true);
    if (fromCredentials != FileKey::Missing) {
      return fromCredentials == FileKey::Loaded ? 1 : 0;
    }
  }
  return LoadOrCreateStoredKey();
}

}  // namespace

bool IsValidSigningKey(const char* text, int length) {
  if (length != SigningKeyLength) {
    return false;
  }
  for (int i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x21 || byte > 0x7e) {
      return false;
    }
  }
  return true;
}

void TakenSigningKey::Wipe() {
  std::fill(key.begin(), key.end(), '\0');
  key.clear();
  hasKey = false;
  keyFile.clear();
  hasKeyFile = false;
}

void TakeSigningKeySettings(TakenSigningKey* taken) {
  std::string value;
  if (platform::TakeEnvironmentVariable(KeyVariable, &value)) {
    std::fill(taken->key.begin(), taken->key.end(), '\0');
    taken->key.swap(value);
    taken->hasKey = true;
  }
  if (platform::TakeEnvironmentVariable(KeyFileVariable, &value)) {
    taken->keyFile.swap(value);
    taken->hasKeyFile = true;
  }
  std::fill(value.begin(), value.end(), '\0');
}

int LoadSigningKey(TakenSigningKey* taken) {
  TakeSigningKeySettings(taken);
  int loaded = LoadFromTheFirstSource(*taken);
  taken->Wipe();
  return loaded;
}

const char* SigningKey() {
  return signingKey;
}

void SetSigningKeyForTesting(const char* key) {
  std::memset(signingKey, 0, sizeof signingKey);
  for (int i = 0; i < SigningKeyLength && key[i] != '\0'; ++i) {
    signingKey[i] = key[i];
  }
}

}  // namespace inetproxy
