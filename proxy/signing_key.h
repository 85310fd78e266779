// The signing key: 11 printable ASCII characters, a setting of the running
// system, never built in, never logged, printed, sent or recorded.
//
// Looked up, in order: INTERNET_PROXY_SIGNING_KEY (the key itself);
// INTERNET_PROXY_SIGNING_KEY_FILE (a file whose first line is the key);
// "signing-key" in the secrets the service manager handed to the run
// (platform::CredentialsDirectory()); otherwise a key generated on first
// start from the kernel's random source and kept, mode 0600, as
// "signing-key" in the state directory of "internet-proxy"
// (platform::StateDirectory(), platform/files.h).
//
// The two variables leave the environment as soon as they are read: the
// entry takes them at the process start (TakeSigningKeySettings, into the
// service object's TakenSigningKey), before any thread or child exists, so
// that no child (systemctl, for one) inherits the key and the process's
// environment no longer shows it.
//
// Owns: the process-wide key (set once at the start, read-only afterwards);
// a TakenSigningKey owns the taken variables until the key is loaded.
// Threads: TakeSigningKeySettings on the main thread before any other thread
// exists; LoadSigningKey runs once in Init, before any worker
// exists; SigningKey is read-only afterwards, from any thread.
// Failures: LoadSigningKey returns 0 after event 107 with a text that never
// contains the key.
#pragma once

#include <string>

namespace inetproxy {

inline constexpr int SigningKeyLength = 11;

// The key variables as taken out of the environment, until the key is
// loaded. Wiped (the key's bytes overwritten) by LoadSigningKey and by the
// destructor; never copied, so that no copy of the key is left behind.
struct TakenSigningKey {
  TakenSigningKey() = default;
  ~TakenSigningKey() { Wipe(); }
  TakenSigningKey(const TakenSigningKey&) = delete;
  TakenSigningKey& operator=(const TakenSigningKey&) = delete;
  void Wipe();

  bool hasKey = false;
  std::string key;
  bool hasKeyFile = false;
  std::string keyFile;
};

// Takes the key variables out of the environment into `taken`, where
// LoadSigningKey finds them; a variable not set leaves what an earlier take
// found.
void TakeSigningKeySettings(TakenSigningKey* taken);

// Loads the key from the first place that has one (taking the variables
// into `taken` first, if the environment still has them); the taken values
// are wiped afterwards, whatever the outcome.
int LoadSigningKey(TakenSigningKey* taken);

// The key's 11 bytes (zero-terminated behind them).
const char* SigningKey();

// Whether a text is a valid key: exactly 11 bytes of 0x21 to 0x7E.
bool IsValidSigningKey(const char* text, int length);

// Tests set a key directly.
void SetSigningKeyForTesting(const char* key);

}  // namespace inetproxy
