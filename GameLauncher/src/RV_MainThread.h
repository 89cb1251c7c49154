#pragma once
// The hand-off to the main thread. Workers never touch the window: they queue procedures that
// run later on the main thread, in the order queued. The window plugs Qt's queued invocation in
// (see Form_Main); tests plug in a TRVQueueDispatcher that they pump themselves. Whether a
// procedure that arrives late still runs is decided in one place, TRVReportReceiver below.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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
// Once this returns, the dispatcher that was installed is not used any more (a post that was
// under way has ended), so its owner may destroy it.
void SetDispatcher(IRVDispatcher* aDispatcher);
bool IsMainThread();
// Non-waiting hand-off: returns at once. Without a dispatcher the procedure is dropped.
void Queue(TRVProc aProc);
// Waiting hand-off: runs aProc on the main thread and returns when it has run (directly when
// called on the main thread). Exceptions of aProc are raised again in the caller; a procedure
// that the main thread drops unrun raises std::future_error (broken promise) in the caller.
void Synchronize(TRVProc aProc);
}  // namespace RVMainThread

// The receiver of reports, and the program's one rule for late reports: a report handed to the
// main thread for a receiver runs there only while that receiver is open. A receiver is open
// from its creation until Close or its destruction; reports still on their way are dropped from
// then on, unrun. Three owners hold one:
// - the window (Form_Main): everything the hand-off brings runs only while the window's receiver
//   is open; it is closed when the window starts to close ("Play!", a close click, the stop of
//   an update before a close), so a late file list reply reloads nothing and shows nothing;
// - the launcher controller (RV_Launcher): its file list replies are dropped once it is released;
// - every worker thread (RV_Thread): its reports are dropped once its owner releases it.
// Close runs on the main thread; the check runs where the report runs, on the main thread.
class TRVReportReceiver {
public:
  TRVReportReceiver() = default;
  ~TRVReportReceiver() { Close(); }
  TRVReportReceiver(const TRVReportReceiver&) = delete;
  TRVReportReceiver& operator=(const TRVReportReceiver&) = delete;

  void Close() { *fOpen = false; }
  bool IsOpen() const { return *fOpen; }
  // Queues aReport to the main thread (from any thread); it runs there only if this receiver is
  // still open by then.
  void Queue(TRVProc aReport) const;
  // aCallback as a callback that does nothing once this receiver is closed: for callbacks that
  // others hand to the main thread (the server's replies, the dispatcher's runner). The result
  // may outlive the receiver.
  template <class TCallback>
  auto Guard(TCallback aCallback) const {
    return [open = fOpen, callback = std::move(aCallback)](auto&&... aArgs) {
      if (*open) callback(std::forward<decltype(aArgs)>(aArgs)...);
    };
  }

private:
  std::shared_ptr<std::atomic<bool>> fOpen = std::make_shared<std::atomic<bool>>(true);
};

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

// A queue dispatcher installed as the main thread's (the calling thread's) for its lifetime: the
// main thread of a run without a window (a headless switch, a tool run, the uninstall).
class TRVInstalledQueueDispatcher : public TRVQueueDispatcher {
public:
  TRVInstalledQueueDispatcher() { RVMainThread::SetDispatcher(this); }
  ~TRVInstalledQueueDispatcher() override { RVMainThread::SetDispatcher(nullptr); }
  TRVInstalledQueueDispatcher(const TRVInstalledQueueDispatcher&) = delete;
  TRVInstalledQueueDispatcher& operator=(const TRVInstalledQueueDispatcher&) = delete;
};
