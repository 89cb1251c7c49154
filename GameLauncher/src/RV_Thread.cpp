#include "RV_Thread.h"

#include <algorithm>
#include <cstdio>
#include <vector>

// The calling thread's name, up to 255 bytes. Trivially destructible on purpose: MinGW's emulated
// thread-local storage can free a thread's variables before their destructors run at the thread's
// end, and a std::string here then freed whatever another thread had put in its place.
thread_local char gRVThreadName[256];

namespace RVThread {
void SetCurrentName(const std::string& aName) {
  std::snprintf(gRVThreadName, sizeof gRVThreadName, "%s", aName.c_str());
  SetSystemName(aName);
}

std::string CurrentName() { return gRVThreadName; }

size_t ProcessorCount() { return std::max(1u, std::thread::hardware_concurrency()); }

void ForEachOnWorkers(size_t aCount, size_t aWorkers, const std::function<void(size_t)>& aWork) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t index; (index = next++) < aCount;) aWork(index);
  };
  const std::string name = CurrentName() + " worker";
  std::vector<std::thread> workers;
  for (size_t i = 1; i < std::min(aCount, aWorkers); ++i)
    workers.emplace_back([&work, &name] {
      SetCurrentName(name);
      work();
    });
  work();
  for (std::thread& worker : workers) worker.join();
}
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
