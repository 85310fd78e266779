// Sets or removes an environment variable for one test and puts the old
// value back when the record goes, so that tests of lookups through the
// environment leave no trace for the next test.
//
// Owns: the variable's old value until it is restored.
// Threads: the test's thread only, while no other thread reads the
// environment.
// Failures: none reported.
#pragma once

#include <cstdlib>
#include <string>

namespace inetproxy::testing {

class ScopedEnvironment {
 public:
  // A null value removes the variable.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    hadValue_ = old != nullptr;
    if (hadValue_) oldValue_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (hadValue_) {
      setenv(name_.c_str(), oldValue_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  bool hadValue_ = false;
  std::string oldValue_;
};

}  // namespace inetproxy::testing
