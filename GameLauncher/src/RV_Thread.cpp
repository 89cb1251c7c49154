#include "RV_Thread.h"

thread_local std::string gRVThreadName;

namespace RVThread {
std::string CurrentName() { return gRVThreadName; }
}  // namespace RVThread

TRVThread::TRVThread(std::string aName) : fName(std::move(aName)) {}

TRVThread::~TRVThread() { TerminateAndWait(); }

void TRVThread::Start() {
  fThread = std::thread([this] {
    RVThread::SetCurrentName(fName);
    try {
      Execute();
    } catch (...) {
      // Execute reports its own failures; nothing may escape a thread.
    }
    fFinished = true;
  });
}

void TRVThread::WaitFor() {
  if (!fThread.joinable()) return;
  if (fThread.get_id() == std::this_thread::get_id())
    fThread.detach();  // released from its own thread: it ends right after this
  else
    fThread.join();
}

void TRVThread::TerminateAndWait() {
  Terminate();
  WaitFor();
}
