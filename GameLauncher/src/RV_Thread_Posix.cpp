#include "RV_Thread.h"

#include <pthread.h>

extern thread_local std::string gRVThreadName;

namespace RVThread {
void SetCurrentName(const std::string& aName) {
  gRVThreadName = aName;
  pthread_setname_np(pthread_self(), aName.substr(0, 15).c_str());
}
}  // namespace RVThread
