// Linked into the crash test's launcher only (Launcher_crash), never into the shipped program: a
// hook on the update's steps that makes the short moments of an update long enough to be hit by
// a kill from outside, and tells the test where the update is.
//   RV_TEST_COMMIT_STEP_PAUSE_MS=<n>   sleep n milliseconds before each step of a commit
//   RV_TEST_STEP_TRACE=<file>          append one letter per step to <file>: "s" before each
//                                      staged file, "c" before each commit step
//   RV_TEST_STEP_HOLD=<k>:<n>          sleep n milliseconds more at the k-th step (of both kinds,
//                                      counted from 1), after its letter: a kill aimed at that
//                                      moment lands there even on a loaded machine
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Staging.h"

namespace {

int gCommitPauseMs = 0;
std::string gTrace;
int gHoldStep = 0, gHoldMs = 0;
int gSteps = 0;

void OnUpdateStep(const char* aStage) {
  const bool commit = std::strcmp(aStage, "commit") == 0;
  if (!gTrace.empty()) {
    // The program's own file layer, which takes UTF-8 paths on both systems.
    try {
      RVFiles::AppendBytes(gTrace, commit ? "c" : "s");
    } catch (const ERVError&) {
    }
  }
  if (commit && gCommitPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gCommitPauseMs));
  if (++gSteps == gHoldStep) std::this_thread::sleep_for(std::chrono::milliseconds(gHoldMs));
}

[[maybe_unused]] const bool gInstalled = [] {
  if (const char* pause = std::getenv("RV_TEST_COMMIT_STEP_PAUSE_MS")) gCommitPauseMs = std::atoi(pause);
  if (const char* trace = std::getenv("RV_TEST_STEP_TRACE"); trace && *trace) gTrace = trace;
  if (const char* hold = std::getenv("RV_TEST_STEP_HOLD"); hold && std::strchr(hold, ':')) {
    gHoldStep = std::atoi(hold);
    gHoldMs = std::atoi(std::strchr(hold, ':') + 1);
  }
  if (gCommitPauseMs > 0 || !gTrace.empty() || gHoldStep > 0) RVSetUpdateStepHook(OnUpdateStep);
  return true;
}();

}  // namespace
