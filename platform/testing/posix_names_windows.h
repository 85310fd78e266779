// The few POSIX C library calls that the tests use directly (setenv,
// unsetenv, mkdtemp), given to the Windows build of the tests, into whose
// every file CMake includes this header. Never part of the product.
//
// Owns: nothing. Threads: as the C library's own: the environment calls
// only while no other thread reads or writes the environment.
// Failures: as POSIX says: -1 or nullptr with errno set. Windows keeps no
// empty variables, so setenv with "" removes the variable.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
char* mkdtemp(char* pattern);

#ifdef __cplusplus
}
#endif
