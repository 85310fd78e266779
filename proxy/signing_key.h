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
// Owns: the process-wide key.
// Threads: LoadSigningKey runs once in Init, before any connection thread
// exists; SigningKey is read-only afterwards, from any thread.
// Failures: LoadSigningKey returns 0 after event 107 with a text that never
// contains the key.
#pragma once

namespace inetproxy {

inline constexpr int SigningKeyLength = 11;

int LoadSigningKey();

// The key's 11 bytes (zero-terminated behind them).
const char* SigningKey();

// Whether a text is a valid key: exactly 11 bytes of 0x21 to 0x7E.
bool IsValidSigningKey(const char* text, int length);

// Tests set a key directly.
void SetSigningKeyForTesting(const char* key);

}  // namespace inetproxy
