/*
 * Each environment change is made twice, in the C runtime's copy and in the process's own block,
 * so that getenv and child processes agree. Directory names are drawn at random until one is free.
 */
#include "platform/testing/posix_names_windows.h"

#include <direct.h>
#include <windows.h>
#include <winsock2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

extern "C" {

int setenv(const char* name, const char* value, int overwrite) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '=') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  // The C runtime's copy, and the process's block that children inherit.
  if (_putenv_s(name, value) != 0) return -1;
  // Null deletes the variable, matching _putenv_s, which removes it when given "".
  SetEnvironmentVariableA(name, value[0] != '\0' ? value : nullptr);
  return 0;
}

int unsetenv(const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '=') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  _putenv_s(name, "");
  SetEnvironmentVariableA(name, nullptr);
  return 0;
}

char* mkdtemp(char* pattern) {
  std::size_t length = pattern != nullptr ? std::strlen(pattern) : 0;
  if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static constexpr char Alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (!inetproxy::platform::FillRandom(random, sizeof random)) return nullptr;
    for (int i = 0; i < 6; ++i) {
      // The size less one leaves out the string's final zero, giving 62 characters: a random byte
      // of 200 picks index 14, 'O'.
      pattern[length - 6 + i] = Alphabet[random[i] % (sizeof Alphabet - 1)];
    }
    if (_mkdir(pattern) == 0) return pattern;
    // Only a name already taken is worth another draw; after 100 of them errno is still EEXIST.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

}  // extern "C"
