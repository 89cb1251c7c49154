/*
 * Hands procedures from any thread to the one thread that installed a dispatcher. Queue posts and
 * returns, while Synchronize posts a wrapper and blocks on a future until it has run. The queue
 * dispatcher only stores what is posted; it runs on the thread that pumps it.
 */
#include "RV_MainThread.h"

#include <atomic>
#include <exception>
#include <future>

namespace {
std::mutex gPlug;  // held while a post uses the dispatcher, so that uninstalling waits for it
std::atomic<IRVDispatcher*> gDispatcher{nullptr};
std::atomic<std::thread::id> gMainThread{};
}  // namespace

namespace RVMainThread {

void SetDispatcher(IRVDispatcher* aDispatcher) {
  std::lock_guard<std::mutex> guard(gPlug);
  gDispatcher = aDispatcher;
  gMainThread = aDispatcher ? std::this_thread::get_id() : std::thread::id{};
}

bool IsMainThread() { return std::this_thread::get_id() == gMainThread.load(); }

void Queue(TRVProc aProc) {
  std::lock_guard<std::mutex> guard(gPlug);
  // Post runs under gPlug, so a dispatcher that ran aProc inside it would deadlock once aProc
  // queued something.
  if (IRVDispatcher* d = gDispatcher.load()) d->Post(std::move(aProc));
}

void Synchronize(TRVProc aProc) {
  // Waiting on the main thread would block the very thread that has to run aProc. With no
  // dispatcher it runs in the calling thread, whichever that is.
  if (IsMainThread() || !gDispatcher.load()) {
    aProc();
    return;
  }
  // Only the queued procedure holds the promise: dropped unrun, it breaks the promise, and the
  // caller does not wait for ever.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  Queue([aProc = std::move(aProc), done = std::move(done)]() {
    try {
      aProc();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  result.get();
}

}  // namespace RVMainThread

void TRVReportReceiver::Queue(TRVProc aReport) const { RVMainThread::Queue(Guard(std::move(aReport))); }

void TRVQueueDispatcher::Post(TRVProc aProc) {
  {
    std::lock_guard<std::mutex> guard(fLock);
    fQueue.push_back(std::move(aProc));
  }
  fPosted.notify_all();
}

int TRVQueueDispatcher::ProcessPending() {
  std::deque<TRVProc> batch;
  {
    std::lock_guard<std::mutex> guard(fLock);
    // Swapping the queue out lets the procedures run without fLock, so they may post again; what
    // they post waits for the next call.
    batch.swap(fQueue);
  }
  for (auto& proc : batch) proc();
  return static_cast<int>(batch.size());
}

bool TRVQueueDispatcher::ProcessUntil(const std::function<bool()>& aDone, std::chrono::milliseconds aTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  while (!aDone()) {
    if (ProcessPending() > 0) continue;
    std::unique_lock<std::mutex> guard(fLock);
    if (std::chrono::steady_clock::now() >= deadline) return aDone();
    // The wait lasts 20 ms at most because aDone may turn true without a post to wake it.
    fPosted.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                       [this] { return !fQueue.empty(); });
  }
  return true;
}
