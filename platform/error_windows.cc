// Windows error codes in the <cerrno> numbering. The table holds the codes
// that the backends can meet; the rest become EIO.
#include "platform/error_windows.h"

#include <windows.h>
#include <winsock2.h>

#include <cerrno>

#include "platform/process.h"

namespace inetproxy::platform {
namespace {

// Turns the error number a failed Windows or socket call leaves behind into a <cerrno> value and
// stores it as the calling thread's last error. The two SetLastErrorFrom functions differ only in
// where they fetch the native code; both pass it through ErrnoFromWindowsError, which searches one
// constant table. KeepLastError works on the already translated value, holding it over a scope
// whose calls might replace it.
struct Translation {
  unsigned long code;
  int error;
};

// System and socket codes can share one table because the Winsock numbers start at 10000, clear of
// the system codes listed here. Several codes may give the same errno, so a translation cannot be
// turned back into its native code. The search takes the first match, so a second row for a code
// would have no effect.
constexpr Translation Table[] = {
    // Files, processes and the service manager.
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_MOD_NOT_FOUND, ENOENT},
    {ERROR_SERVICE_DOES_NOT_EXIST, ENOENT},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_NOT_ENOUGH_QUOTA, ENOMEM},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_INVALID_DATA, EINVAL},
    {ERROR_INVALID_FUNCTION, EINVAL},
    {ERROR_INVALID_SERVICE_CONTROL, EINVAL},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_SERVICE_EXISTS, EEXIST},
    {ERROR_DUPLICATE_SERVICE_NAME, EEXIST},
    {ERROR_SERVICE_MARKED_FOR_DELETE, EEXIST},
    {ERROR_SERVICE_ALREADY_RUNNING, EALREADY},
    {ERROR_SERVICE_NOT_ACTIVE, ESRCH},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_HANDLE_EOF, 0},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
    {ERROR_INSUFFICIENT_BUFFER, ERANGE},
    {ERROR_NOT_SUPPORTED, ENOTSUP},
    {ERROR_CALL_NOT_IMPLEMENTED, ENOSYS},
    {ERROR_OPERATION_ABORTED, EINTR},
    {ERROR_TIMEOUT, ETIMEDOUT},
    {ERROR_SEM_TIMEOUT, ETIMEDOUT},
    {ERROR_SERVICE_REQUEST_TIMEOUT, ETIMEDOUT},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, EAGAIN},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, ENOTSUP},
    {ERROR_SERVICE_DISABLED, EPERM},
    {ERROR_CRC, EIO},
    {ERROR_GEN_FAILURE, EIO},
    // The socket library.
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEWOULDBLOCK, EAGAIN},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, EBADF},
    {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSAENOPROTOOPT, ENOPROTOOPT},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETRESET, ENETRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    // A send after the own side's shutdown: what a send to a closed peer
    // gives on Linux.
    {WSAESHUTDOWN, EPIPE},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAELOOP, ELOOP},
    {WSAENAMETOOLONG, ENAMETOOLONG},
    {WSAEHOSTDOWN, EHOSTUNREACH},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAEPROCLIM, EAGAIN},
    {WSASYSNOTREADY, ENETDOWN},
    {WSAVERNOTSUPPORTED, ENOTSUP},
    {WSANOTINITIALISED, EINVAL},
    {WSAHOST_NOT_FOUND, ENOENT},
    {WSANO_DATA, ENOENT},
    {WSATRY_AGAIN, EAGAIN},
    {WSANO_RECOVERY, EIO},
};

}  // namespace

int ErrnoFromWindowsError(unsigned long code) {
  if (code == 0) return 0;
  for (const Translation& entry : Table) {
    // A row holding 0 still gives EIO, so a nonzero code never comes back as success:
    // ERROR_HANDLE_EOF (38) matches its row, finds 0 and returns EIO, while ERROR_ACCESS_DENIED
    // (5) returns EACCES.
    if (entry.code == code) return entry.error != 0 ? entry.error : EIO;
  }
  return EIO;
}

// Call it directly after the failing call, since a further Windows call in between may replace the
// code that GetLastError() gives. With no error pending it stores and returns 0.
int SetLastErrorFromSystem() {
  int error = ErrnoFromWindowsError(GetLastError());
  SetLastError(error);
  return error;
}

int SetLastErrorFromSockets() {
  int error = ErrnoFromWindowsError(static_cast<unsigned long>(WSAGetLastError()));
  SetLastError(error);
  return error;
}

KeepLastError::KeepLastError() : saved(LastError()) {}

// Puts the saved value back even when it is 0 or the scope has set a newer error. Locals declared
// after this object are destroyed before it, so errors from their destructors are overwritten too.
KeepLastError::~KeepLastError() {
  SetLastError(saved);
}

}  // namespace inetproxy::platform
