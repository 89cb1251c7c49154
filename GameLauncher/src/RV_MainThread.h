#pragma once
// The hand-off to the main thread. Workers never touch the window: they queue procedures that
// run later on the main thread, in the order queued. The window plugs Qt's queued invocation in
// (see Form_Main); tests plug in a TRVQueueDispatcher that they pump themselves.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "RV_Callbacks.h"

class IRVDispatcher {
public:
  virtual ~IRVDispatcher() = default;
  // Runs aProc later on the main thread; must not wait and must keep the order of posts.
  virtual void Post(TRVProc aProc) = 0;
};

namespace RVMainThread {
// Installs the dispatcher and declares the calling thread the main thread; nullptr uninstalls.
void SetDispatcher(IRVDispatcher* aDispatcher);
bool IsMainThread();
// Non-waiting hand-off: returns at once. Without a dispatcher the procedure is dropped.
void Queue(TRVProc aProc);
// Waiting hand-off: runs aProc on the main thread and returns when it has run (directly when
// called on the main thread). Exceptions of aProc are raised again in the caller.
void Synchronize(TRVProc aProc);
}  // namespace RVMainThread

// A dispatcher whose queue the owner pumps: used by tests and by headless tool runs.
class TRVQueueDispatcher : public IRVDispatcher {
public:
  void Post(TRVProc aProc) override;
  // Runs every procedure queued so far; returns how many ran.
  int ProcessPending();
  // Pumps until aDone() is true or the time-out passes; returns aDone().
  bool ProcessUntil(const std::function<bool()>& aDone,
                    std::chrono::milliseconds aTimeout = std::chrono::seconds(30));

private:
  std::mutex fLock;
  std::condition_variable fPosted;
  std::deque<TRVProc> fQueue;
};
