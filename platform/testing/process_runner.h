// Child processes for tests: start a program with changes to the
// environment, its standard error captured through a pipe; read that output
// with a time limit, signal the child, wait for its end. Linked into every
// test binary, never into the product.
//
// Owns: a ChildProcess owns the child (until it has been waited for) and the
// read end of its standard-error pipe; DestroyChild kills a child that still
// runs, reaps it and closes the pipe.
// Threads: one thread may read a child's output while another signals or
// waits for it; DestroyChild only once nobody else uses the record.
// Failures: StartChild returns nullptr; the other calls return false or -1
// as each says. No call waits longer than its time limit.
#pragma once

#include <string>
#include <vector>

namespace inetproxy::testing {

struct ChildProcess;

// Starts `program` (a path) with `arguments` (argv[1..]) and an environment
// made of ours with `environment` applied in order: "NAME=value" sets a
// variable, a bare "NAME" removes it. Standard input reads nothing, standard
// output is ours, standard error goes into a pipe that ReadChildOutput reads.
// The child starts with no signal blocked and every signal at its default.
ChildProcess* StartChild(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment);

// Appends what the child wrote to its standard error within `timeoutMs`.
// Returns 1 when bytes arrived, 0 when none arrived in time, -1 when the
// stream has ended (every writer closed it) or cannot be read.
int ReadChildOutput(ChildProcess* child, std::string* output, int timeoutMs);

// User1 is the proxy's reopen signal (SIGUSR1).
// Pause and Resume (SIGSTOP, SIGCONT) hold the whole child still while the
// kernel goes on taking connections and bytes for it; Linux only.
enum class ChildSignal { Terminate, Interrupt, Hangup, User1, Kill, Pause, Resume };

// Sends the signal to the child; false when it has already been waited for.
bool SignalChild(ChildProcess* child, ChildSignal signal);

// Waits up to `timeoutMs` for the child to end. Returns its exit code, or
// 128 + the signal number when a signal ended it, or -1 when it still runs.
// Once the child has ended, every later call returns the same code at once.
int WaitChild(ChildProcess* child, int timeoutMs);

// The child's process id, for messages.
int ChildId(const ChildProcess* child);

// The processor time (user and system) a running process has used so far, in
// milliseconds at the kernel's clock-tick resolution; -1 when it cannot be
// read (the process has ended, say).
long long ProcessCpuMilliseconds(int pid);

// Kills the child if it still runs, waits for it, closes the pipe, frees the
// record. Null does nothing.
void DestroyChild(ChildProcess* child);

}  // namespace inetproxy::testing
