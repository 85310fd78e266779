// Process entry: blocks the stop signals before any thread exists, so that
// only our own signal-waiting thread ever takes them, then hands the
// command-line tail to the service host.
#include <string>

#include "host/service_host.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  inetproxy::platform::BlockStopSignals();
  std::string tail = inetproxy::platform::CommandLineTail(argc, argv);
  return inetproxy::RunEntry(tail.data());
}
