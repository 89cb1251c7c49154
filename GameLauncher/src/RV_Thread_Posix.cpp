#include "RV_Thread.h"

#include <cstdio>

#include <pthread.h>

extern thread_local char gRVThreadName[256];

namespace RVThread {
void SetCurrentName(const std::string& aName) {
  std::snprintf(gRVThreadName, sizeof gRVThreadName, "%s", aName.c_str());
  pthread_setname_np(pthread_self(), aName.substr(0, 15).c_str());
}
}  // namespace RVThread
