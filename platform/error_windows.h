// The one translation of Windows error codes (GetLastError, WSAGetLastError)
// into the <cerrno> numbering that every platform header reports in. Used
// by the *_windows.cc files only; nothing above platform/ sees it.
//
// Owns: nothing. Threads: any thread; the error is the calling thread's.
// Failures: a code without an entry becomes EIO, so no native number ever
// reaches a caller.
#pragma once

namespace inetproxy::platform {

// The <cerrno> value for a Windows error code (system or socket); 0 for 0.
int ErrnoFromWindowsError(unsigned long code);

// Stores the translation of GetLastError() as the last error, and returns it.
int SetLastErrorFromSystem();
// The same for WSAGetLastError(), the socket library's last error.
int SetLastErrorFromSockets();

// Keeps the caller's last error across calls that report nothing (closes),
// so that the error their caller is about to report stays as it was.
class KeepLastError {
 public:
  KeepLastError();
  ~KeepLastError();
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  int saved;
};

}  // namespace inetproxy::platform
