#pragma once
// The child process of the update benchmarks: one update of a game folder from a patch archive
// in it (a local bundle, no server), through the patch worker, reporting on standard output:
//   P <seconds> <fraction> <text>   each progress report
//   D <seconds>                     the update finished
//   F <seconds> <text>              it failed (line breaks of the text become spaces)
//   M <MiB>                         the process's own peak resident set (VmHWM)
// Returns the process's exit code: 0 when the update finished.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "RV_Bundles.h"
#include "RV_MainThread.h"
#include "RV_Patcher.h"
#include "RV_ServerAPI.h"
#include "bench_support.h"

namespace RVBench {

inline int ApplyLocalPatch(const std::string& aGame, const std::string& aArchiveName) {
  TRVQueueDispatcher dispatcher;
  RVMainThread::SetDispatcher(&dispatcher);
  // A local bundle needs no server; the client is there because the worker takes one.
  TRVServerAPI api("https://127.0.0.1/", "Launcher");
  TRVBundles bundles;
  bundles.Add(TRVBundle::CreateFromLocalFile(aGame + aArchiveName));
  TRVPatchChain chain;
  chain.Add(&bundles.Items(0));

  bool finished = false;
  bool failed = false;
  const auto start = TClock::now();
  const auto at = [&] { return Fixed(SecondsSince(start), 6); };
  {
    TRVPatcher patcher(
        aGame, api, chain,
        [&](const std::string& aText, float aFraction) {
          std::printf("P %s %.4f %s\n", at().c_str(), aFraction, aText.c_str());
        },
        [&] {
          std::printf("D %s\n", at().c_str());
          finished = true;
        },
        [&](const std::string& aText) {
          std::string text = aText;
          for (char& c : text)
            if (c == '\r' || c == '\n') c = ' ';
          std::printf("F %s %s\n", at().c_str(), text.c_str());
          finished = failed = true;
        });
    while (!dispatcher.ProcessUntil([&] { return finished; }, std::chrono::minutes(10))) {
    }
  }
  RVMainThread::SetDispatcher(nullptr);
  // Our own peak: the parent's wait4 figure would also count the image that spawned us.
  std::printf("M %s\n", Fixed(ProcessPeakMiB(getpid()), 1).c_str());
  std::fflush(stdout);
  return failed ? 1 : 0;
}

// The text of a child's "F" line, "" when it has none.
inline std::string ApplyFailure(const std::string& aOutputLine) {
  if (aOutputLine.rfind("F ", 0) != 0) return std::string();
  const size_t text = aOutputLine.find(' ', 2);
  return text == std::string::npos ? std::string() : aOutputLine.substr(text + 1);
}

}  // namespace RVBench
