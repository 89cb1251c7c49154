#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RV_MainThread.h"

namespace {

class MainThreadTest : public ::testing::Test {
protected:
  void SetUp() override { RVMainThread::SetDispatcher(&fDispatcher); }
  void TearDown() override { RVMainThread::SetDispatcher(nullptr); }

  TRVQueueDispatcher fDispatcher;
};

// Drops everything posted to it, as the main thread drops reports for a closed receiver.
class TDroppingDispatcher : public IRVDispatcher {
public:
  void Post(TRVProc) override {}
};

}  // namespace

// A report runs when its receiver is still open by the time the main thread takes it; closing or
// destroying the receiver drops what is still on its way, also what was queued before.
TEST_F(MainThreadTest, ReportsRunOnlyWhileTheirReceiverIsOpen) {
  std::vector<std::string> ran;
  auto receiver = std::make_unique<TRVReportReceiver>();
  receiver->Queue([&] { ran.push_back("open"); });
  fDispatcher.ProcessPending();

  receiver->Queue([&] { ran.push_back("queued before the close"); });
  const TRVTextProc guarded = receiver->Guard([&](const std::string& aText) { ran.push_back(aText); });
  guarded("guarded while open");
  receiver->Close();
  EXPECT_FALSE(receiver->IsOpen());
  guarded("guarded after the close");
  receiver->Queue([&] { ran.push_back("queued after the close"); });
  fDispatcher.ProcessPending();

  auto other = std::make_unique<TRVReportReceiver>();
  other->Queue([&] { ran.push_back("queued before the receiver went"); });
  const TRVProc outliving = other->Guard([&] { ran.push_back("guarded after the receiver went"); });
  other.reset();
  outliving();
  fDispatcher.ProcessPending();

  EXPECT_EQ(ran, (std::vector<std::string>{"open", "guarded while open"}));
}

// Reports of a worker thread keep their order.
TEST_F(MainThreadTest, ReportsFromAWorkerKeepTheirOrder) {
  TRVReportReceiver receiver;
  std::vector<int> ran;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) receiver.Queue([&ran, i] { ran.push_back(i); });
  });
  worker.join();
  fDispatcher.ProcessPending();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
}

// A waiting hand-off whose procedure the main thread drops unrun does not wait for ever: the
// worker gets an error instead.
TEST(MainThread, SynchronizeDroppedUnrunRaisesInTheWorker) {
  TDroppingDispatcher dropping;
  RVMainThread::SetDispatcher(&dropping);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = outcome->get_future();
  // Detached, so that a worker that waits for ever fails the test instead of hanging it.
  std::thread([ran, outcome] {
    try {
      RVMainThread::Synchronize([ran] { *ran = true; });
      outcome->set_value("returned");
    } catch (const std::future_error& e) {
      outcome->set_value(e.code() == std::future_errc::broken_promise ? "broken promise" : e.what());
    }
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the worker still waits";
  EXPECT_EQ(result.get(), "broken promise");
  EXPECT_FALSE(*ran);
  RVMainThread::SetDispatcher(nullptr);
}

// A waiting hand-off that runs: on the main thread, and its error reaches the worker.
TEST_F(MainThreadTest, SynchronizeRunsOnTheMainThreadAndPassesErrorsBack) {
  const std::thread::id main = std::this_thread::get_id();
  std::thread::id ranOn;
  std::string error;
  std::thread worker([&] {
    RVMainThread::Synchronize([&] { ranOn = std::this_thread::get_id(); });
    try {
      RVMainThread::Synchronize([] { throw std::runtime_error("raised on the main thread"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return !error.empty(); }, std::chrono::seconds(60)));
  worker.join();
  EXPECT_EQ(ranOn, main);
  EXPECT_EQ(error, "raised on the main thread");
}
