// The running process: its command-line tail, its executable, the last error
// of the calling thread, its descriptor limit, stop and reopen signals and
// child programs.
//
// Owns: the stop-signal and reopen-signal threads it starts; a spare
// descriptor belongs to its caller.
// Threads: BlockStopSignals must run on the main thread before any other
// thread exists; the rest may be called from any thread.
// Failures: false, an empty text or -1, with LastError() set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace inetproxy::platform {

// The tail of the command line: argv[1..] joined with single blanks.
std::string CommandLineTail(int argc, char** argv);

// The full path of the running executable; empty when it cannot be had.
std::string ExecutablePath();

// The machine's host name as the system knows it (Windows: its DNS host
// name, without the domain); empty when it cannot be had.
std::string HostName();

// Takes a variable out of the environment: its value is copied out, its
// bytes in the environment overwritten (so that they no longer show in what
// the system tells of the process's environment), and the variable removed,
// so that no child started later inherits it. False when it is not set.
// Only while no other thread reads or writes the environment.
bool TakeEnvironmentVariable(const char* name, std::string* value);

// The calling thread's last error, and a way to set it.
//
// Every platform header reports its failures through LastError() in the
// numbering of <cerrno> (ENOENT, EEXIST, EIO, ...), whatever the operating
// system, and the layers above compare and print those numbers as they are
// (they reach operators in messages and exit codes). On Linux this is errno
// itself. A backend whose system numbers its errors otherwise translates
// them into <cerrno> values through one table of its own, wherever it stores
// an error, so that no caller ever sees its native codes; SetLastError takes
// <cerrno> values as well.
int LastError();
void SetLastError(int error);

// Raises the soft limit on open descriptors of the process to its hard
// limit, as far as the system lets it. Returns the soft limit in effect
// afterwards (INT64_MAX when there is none), whether or not it could be
// raised; -1 when it cannot be read.
std::int64_t RaiseDescriptorLimit();

// A descriptor held for nothing but to be given up when the process runs out
// of them, so that one more can be had at that moment (the null device,
// opened close-on-exec). NoSpareDescriptor when none could be had, with
// LastError() set (EMFILE or ENFILE when the limit is reached).
using SpareDescriptor = std::intptr_t;
inline constexpr SpareDescriptor NoSpareDescriptor = -1;
SpareDescriptor HoldSpareDescriptor();
// Gives the descriptor back; NoSpareDescriptor does nothing. Keeps LastError().
void ReleaseSpareDescriptor(SpareDescriptor spare);

// On Windows the stop signals are the console's Ctrl+C, Ctrl+Break and
// close events, taken by a console handler that BlockStopSignals installs
// (which also puts standard output and error in binary mode, so that lines
// end as on Linux); there is no reopen signal.
//
// Blocks the stop signals (SIGTERM, SIGINT, SIGHUP) and the reopen signal
// (SIGUSR1) in the calling thread, so that every thread started afterwards
// inherits the mask and the signals are taken only by a thread of ours that
// waits for them; a reopen signal that nobody waits for stays pending
// instead of ending the process. SIGPIPE is ignored as well: a vanished peer
// shows as a failed send, never ends the process.
void BlockStopSignals();

// What a stop signal means to the proxy.
enum class ControlSignal : std::uint8_t { Stop, Interrogate };

// Waits for the next stop signal on the calling thread (signals must be
// blocked). Returns false when `timeoutMilliseconds` passed without one.
bool WaitControlSignal(ControlSignal* signal, int timeoutMilliseconds);

// Starts a thread that waits for SIGTERM, SIGINT or SIGHUP and then calls
// onStop once on that thread (a foreground run: a hang-up means the terminal
// went away). False when the thread cannot be started.
bool WatchStopSignals(void (*onStop)());

// Starts a thread that waits for the reopen signal (SIGUSR1, which
// logrotate's usual `postrotate` sends) and calls onReopen on that thread
// each time one comes, for as long as the process lives. The signal must be
// blocked (BlockStopSignals); the stop-signal waits never take it. The
// thread keeps onReopen, and what it holds, for as long as it lives. False
// (EINVAL) when onReopen is empty, or when the thread cannot be started. On
// Windows it does nothing.
bool WatchReopenSignal(std::function<void()> onReopen);

// Runs a program found on PATH with the arguments (argv[0] included), its
// standard output and error going where ours go, and waits for it. Returns
// its exit status, or -1 when it could not be started or was killed.
int RunProgram(const std::vector<std::string>& arguments);

}  // namespace inetproxy::platform
