#pragma once
// One run that changes the game, whatever the plan: the update's patches (TRVPatcher), a full
// build by ranges or whole, and the installation (TRVRepair). Every run goes the same way: it
// finishes (or, for a full build, sets aside) what an earlier run left, then carries out its units
// (each acquired, verified, staged, checked and committed through the journal), watching one stop
// request, and ends with exactly one typed outcome, from which the window picks its text and
// what it offers next.
#include <functional>
#include <memory>
#include <string>

#include "RV_Callbacks.h"
#include "RV_GameChange.h"
#include "RV_Thread.h"

class TRVServerAPI;

enum class TRVRunEnd : uint8_t { reDone, reStopped, reFailed };

// Why a run failed: what the player can do about it follows from this, never from its text.
enum class TRVFailureKind : uint8_t {
  fkNone,
  fkNeedsFullBuild,  // the patches do not fit the game: the repair from the full build is the way
  fkFileInUse,       // another program holds a file that must change: try again once it is closed
  fkNoSpace,         // the disk lacks room: try again once there is
  fkServer,          // the update server failed or sent what the list does not vouch for
  fkMixedGame,       // another program took a staged file during a commit: only a repair mends it
  fkCommit,          // a commit stopped halfway: it is finished later, never undone
  fkOther,           // any other failure of a repair or installation
};

struct TRVRunOutcome {
  TRVRunEnd End = TRVRunEnd::reDone;
  TRVFailureKind Failure = TRVFailureKind::fkNone;
  std::string Text;  // the lines that end a stopped or failed run
  static TRVRunOutcome Done() { return {}; }
};
using TRVOutcomeProc = std::function<void(const TRVRunOutcome&)>;

// The outcome callback for callers that take the end as done or failure text.
TRVOutcomeProc RVOutcomeToCallbacks(TRVProc aOnDone, TRVTextProc aOnFail);

// The outcome of a run that raised aError: a stop that came before any commit ends as stopped,
// everything else by its kind. aChange gives the texts of the run's kind.
TRVRunOutcome RVRunOutcomeOf(const std::exception& aError, bool aStopRequested, const TRVGameChange& aChange);

class TRVGameRun : public TRVThread {
public:
  ~TRVGameRun() override;

protected:
  // Derived classes call Start() as the last step of their constructor (TRVThread).
  TRVGameRun(std::string aThreadName, std::string aRootPath, TRVServerAPI& aServerAPI, TRVGameChange::TKind aKind,
             TRVOutcomeProc aOnOutcome);

  // The run's units after the recovery; false when a stop ended them at a safe point.
  virtual bool RunUnits() = 0;
  // A line of the recovery, reported as the run reports its lines.
  virtual void RecoveryLine(const std::string& aLine) = 0;
  // The run ends (aEnd) or failed: what the units hold is released here (a download ahead, an
  // open archive, a part cache), before the downloads folder is tidied.
  virtual void EndUnits(TRVRunEnd aEnd) = 0;

  TRVGameChange& Change() { return *fChange; }
  const std::string& RootPath() const { return fRootPath; }
  TRVServerAPI& ServerAPI() { return fServerAPI; }

private:
  void Execute() final;
  void Report(TRVRunOutcome aOutcome);

  const std::string fRootPath;
  TRVServerAPI& fServerAPI;
  const TRVGameChange::TKind fKind;
  const TRVOutcomeProc fOnOutcome;
  std::unique_ptr<TRVGameChange> fChange;
};
