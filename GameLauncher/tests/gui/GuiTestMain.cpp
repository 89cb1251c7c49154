// GoogleTest inside a Qt application on the offscreen platform.
#include <QApplication>

#include <gtest/gtest.h>

#include "RV_ServerAPI.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // The window's tests that are not about a busy server expect an unreachable one to fail at
  // once: no waits unless a test sets its own policy.
  TRVBusyPolicy policy;
  policy.CheckBudget = policy.DownloadBudget = std::chrono::milliseconds(0);
  TRVServerAPI::SetDefaultBusyPolicy(policy);
  return RUN_ALL_TESTS();
}
