/*
 * Sets the calling thread's system name, cut to 15 bytes because pthread_setname_np rejects longer
 * ones on Linux.
 */
#include "RV_Thread.h"

#include <pthread.h>

namespace RVThread {
void SetSystemName(const std::string& aName) {
  pthread_setname_np(pthread_self(), aName.substr(0, 15).c_str());
}
}  // namespace RVThread
