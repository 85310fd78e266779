// What every backend's threads share.
#include "platform/thread.h"

namespace inetproxy::platform {

bool StartDetachedThread(ThreadRoutine routine, void* argument) {
  Thread thread;
  if (!thread.Start(routine, argument)) return false;
  thread.Detach();
  return true;
}

}  // namespace inetproxy::platform
