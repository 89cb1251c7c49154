#pragma once
// The update of a game folder that the player cannot write (a game under Program Files). On
// Windows the launcher starts itself again with administrator rights through the system's
// elevation prompt; that run (RVRunElevatedUpdate) checks and updates its own folder without a
// window, writing its lines to a run log of its own in the folder's "logs", which the first run
// reads as they come and shows in its window. Elsewhere one line says what to do.
#include <memory>
#include <string>
#include <vector>

#include "RV_Callbacks.h"
#include "RV_Thread.h"

// The first argument of the elevated run; the second is the key of its log (16 hexadecimal digits).
inline constexpr const char* RVElevatedUpdateSwitch = "--elevated-update";

// For an update or repair of aRootPath: false when this user can write the folder (the caller
// goes on). Otherwise true, with aWorker the worker that runs the update elevated (its reports
// as the update worker's) where the system grants the rights on request, or else aOnFail called
// with the line that says what to do.
bool RVStartUpdateWithOtherRights(const std::string& aRootPath, TRVProgressProc aOnProgress, TRVProc aOnDone,
                                  TRVTextProc aOnFail, std::unique_ptr<TRVThread>& aWorker);

// True for the command line of the elevated run.
bool RVIsElevatedUpdate(const std::vector<std::string>& aArgs);
// The elevated run: the version check and the update (or the repair that the check offers) of
// the program's own folder, which must be the working folder; exit code 0 when the game is up to
// date at the end, 1 otherwise.
int RVRunElevatedUpdate(const std::vector<std::string>& aArgs);
