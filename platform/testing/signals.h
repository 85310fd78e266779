// Signals for tests of the stop-signal handling and of interrupted calls:
// send a stop signal to this process, and interrupt a thread's blocking
// calls again and again so that tests can show they are resumed. Linked into
// every test binary, never into the product.
//
// Owns: an Interrupter owns its signalling thread until StopInterrupting.
// Threads: SendStopSignal and SendReopenSignal from any thread; StartInterrupting targets the
// calling thread, StopInterrupting from that same thread.
// Failures: false or nullptr.
#pragma once

namespace inetproxy::testing {

enum class StopSignal { Terminate, Interrupt, Hangup };

// Sends SIGTERM, SIGINT or SIGHUP to this process (any thread may take it).
bool SendStopSignal(StopSignal signal);

// Sends SIGUSR1, the reopen signal, to this process.
bool SendReopenSignal();

// Raises SIGPIPE in the calling thread, as a send on a broken connection
// without MSG_NOSIGNAL would; returns only when the signal is ignored,
// blocked or handled.
void RaiseBrokenPipe();

// Interrupts the calling thread every `intervalMs` with a signal whose
// handler does nothing and does not restart calls, so that each blocking
// call in progress on that thread fails with EINTR. StopInterrupting ends
// it; the handler stays installed (it does nothing).
struct Interrupter;
Interrupter* StartInterrupting(int intervalMs);
// Ends the interruptions; returns how many signals were sent.
int StopInterrupting(Interrupter* interrupter);

}  // namespace inetproxy::testing
