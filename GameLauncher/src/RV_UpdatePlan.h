#pragma once
// What "Update" will do, decided once when a version check ends (and again when a run ends or
// "Update" is clicked, from the same file list): the window, the elevated run and the switches
// read only this, and one run (RV_GameRun) carries it out.
#include <string>

#include "RV_Bundles.h"

enum class TRVPlanKind : uint8_t {
  pkNothing,        // the game is at the latest revision, or nothing on the server leads there
  pkPatches,        // the chain of patches
  pkBuildByRanges,  // the latest full build, only the files that differ fetched by ranges
  pkWholeBuild,     // the latest full build, downloaded whole and checked before it is used
  pkInstall,        // the latest full build into a folder that holds no (finished) game
};

struct TRVUpdatePlan {
  TRVPlanKind Kind = TRVPlanKind::pkNothing;
  TRVPatchChain Chain;                // pkPatches: the patches in order
  const TRVBundle* Build = nullptr;   // the full build kinds: the build (owned by the bundle list)
  // A full build taken to mend the game (offered as "Repair": a full download advised, an update
  // that found the game damaged, a journal that could not be carried out, "--repair"), not as the
  // cheaper way of "Update".
  bool Repair = false;
  // The line that says what "Update" does and instead of what ("Downloading 2 patches (2mb)
  // instead of the full build (15mb)", the repair's or the installation's line); "" when there
  // was no choice to tell.
  std::string Line;
  // "Play!" is enabled: the folder holds the game (no installation is missing or half done).
  bool CanPlay = false;

  bool Offered() const { return Kind != TRVPlanKind::pkNothing; }
  bool TakesFullBuild() const { return Kind == TRVPlanKind::pkBuildByRanges || Kind == TRVPlanKind::pkWholeBuild; }
  // The caption of the button that carries the plan out.
  const char* Caption() const {
    return Kind == TRVPlanKind::pkInstall ? "Install" : Repair ? "Repair" : "Update";
  }
};
