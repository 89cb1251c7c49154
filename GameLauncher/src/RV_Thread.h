#pragma once
// Worker threads: a named thread with a termination request, owned by whoever created it.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "RV_Callbacks.h"
#include "RV_MainThread.h"

namespace RVThread {
// Names the calling thread. Linux keeps only 15 characters for the kernel's name, so the
// full name (up to 255 bytes) is also kept where a debugger or log can read it (CurrentName, and
// the thread-local variable gRVThreadName).
void SetCurrentName(const std::string& aName);
std::string CurrentName();
// The system's own name for the calling thread (RV_Thread_Posix / RV_Thread_Win32).
void SetSystemName(const std::string& aName);
// One worker per processor.
size_t ProcessorCount();
// Calls aWork(0) .. aWork(aCount - 1) on up to aWorkers threads (the calling one among them),
// each index once, in no particular order, and returns when every call has returned. aWork must
// not raise.
void ForEachOnWorkers(size_t aCount, size_t aWorkers, const std::function<void(size_t aIndex)>& aWork);
}  // namespace RVThread

// A worker thread. Derived classes call Start() as the last step of their constructor, so the
// thread runs as soon as construction has completed. The destructor requests termination and
// waits for Execute to return; derived classes whose members Execute uses must call
// TerminateAndWait() first thing in their own destructor.
class TRVThread {
public:
  explicit TRVThread(std::string aName);
  virtual ~TRVThread();
  TRVThread(const TRVThread&) = delete;
  TRVThread& operator=(const TRVThread&) = delete;

  // The stop request, from any thread: the worker ends at its next safe point, and a download it
  // runs ends at once (it watches StopFlag()).
  void Terminate() { fTerminated = true; }
  bool Terminated() const { return fTerminated; }
  bool Finished() const { return fFinished; }
  void WaitFor();
  void TerminateAndWait();

protected:
  void Start();
  virtual void Execute() = 0;
  // Terminate's flag, for the transfers that abort on it.
  const std::atomic<bool>& StopFlag() const { return fTerminated; }
  // Hands a report to the main thread without waiting; it runs there unless the worker has
  // been released by then (DropReports), so no report reaches an owner that is gone.
  void QueueReport(TRVProc aReport) const { fReports.Queue(std::move(aReport)); }
  // First thing in a derived destructor: reports still queued are dropped from now on.
  void DropReports() { fReports.Close(); }

private:
  TRVReportReceiver fReports;  // the owner's side of this worker's reports
  std::string fName;
  std::thread fThread;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
};
