// Collects the texts of event 107 (LogMessage) written while a capture
// exists; events go to standard error, never to the machine's log.
//
// Owns: the process-wide event observer while it exists (one capture at a
// time). Threads: events may be written from any thread; Messages and Clear
// from any thread. Failures: none.
#pragma once

#include <string>
#include <vector>

namespace inetproxy::testing {

class ScopedEventCapture {
 public:
  ScopedEventCapture();
  ~ScopedEventCapture();
  ScopedEventCapture(const ScopedEventCapture&) = delete;
  ScopedEventCapture& operator=(const ScopedEventCapture&) = delete;

  std::vector<std::string> Messages() const;
  void Clear();
};

}  // namespace inetproxy::testing
