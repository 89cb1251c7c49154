#pragma once
// Launcher mode without a window, for dedicated servers, LAN cafés and the studio's test machines:
// "Launcher.exe --update" (or "--install", "--repair") on a machine without a display. The run
// takes the same path as the window: the recovery of an interrupted change, the version check,
// then the plan carried out as one run and a check again. Lines go to standard output and the
// run log; the game folder's lock and the journal work as in the window.
#include <string>
#include <vector>

#include "RV_Callbacks.h"
#include "RV_LauncherForm.h"

class TRVLauncher;
class TRVQueueDispatcher;

// A launcher switch ("--update", "--install", "--repair"), which runs headless on a machine without
// a display (Linux; on Windows the window takes them).
bool RVIsLauncherSwitch(const std::vector<std::string>& aArgs);

// The version check of aLauncher run to its end on aDispatcher, the main thread of a run without
// a window; its lines to aOnLog.
void RVVersionCheckAndWait(TRVLauncher& aLauncher, TRVQueueDispatcher& aDispatcher, const TRVTextProc& aOnLog);

// The run of aSwitch in the working folder, its lines to aOnLog (a download's line at most every
// few seconds). Exit code 0 when the game ends at the latest revision of its branch, 1 otherwise;
// the last lines say why.
int RVRunLauncherHeadless(const std::string& aSwitch, const TRVTextProc& aOnLog,
                          const TRVServerSettings& aServer = TRVServerSettings::BuiltIn());
