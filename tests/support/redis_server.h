// A Redis server of its own for a fleet test: redis-server on a free
// loopback port, without persistence, in a private directory, with a
// password; stopped and started again on the same port when a test needs
// Redis to go away and come back, or frozen for a while; and a raw client for the test's own
// questions (the proxies' keys, their lifetimes).
//
// Owns: the server process (killed when the record goes, however the test
// ends) and its directory (removed with everything in it).
// Threads: one test thread.
// Failures: Start returns false with the reason in Output(); Command
// returns "" when the server did not answer within its time limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/proxy_process.h"

namespace inetproxy::testing {

struct RunningRedis {
  RunningRedis();
  ~RunningRedis();
  RunningRedis(const RunningRedis&) = delete;
  RunningRedis& operator=(const RunningRedis&) = delete;

  // Starts redis-server (on a new free port the first time, on the same one
  // afterwards) and waits until it answers.
  bool Start();
  // Kills the server and waits for its end; a Start afterwards begins with
  // an empty Redis, as one without persistence restarted.
  bool Stop();
  // Freezes the server (SIGSTOP), as a Redis that stops answering without
  // closing a connection, and lets it go on (SIGCONT).
  bool Pause();
  bool Resume();
  std::string Output();

  // One command, its raw RESP reply ("" when none came within 5 s).
  std::string Command(const std::vector<std::string>& words);
  // The -R option and the password variable for a proxy of this fleet.
  std::string Option() const;
  std::string PasswordVariable() const;

  std::string directory;
  std::string password = "fleet-test-password";
  std::uint16_t port = 0;
  std::unique_ptr<ProxyProcess> process;
};

}  // namespace inetproxy::testing
