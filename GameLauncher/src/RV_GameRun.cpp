#include "RV_GameRun.h"

#include "RV_Staging.h"

TRVOutcomeProc RVOutcomeToCallbacks(TRVProc aOnDone, TRVTextProc aOnFail) {
  return [onDone = std::move(aOnDone), onFail = std::move(aOnFail)](const TRVRunOutcome& aOutcome) {
    if (aOutcome.End == TRVRunEnd::reDone) {
      if (onDone) onDone();
    } else if (onFail) {
      onFail(aOutcome.Text);
    }
  };
}

TRVRunOutcome RVRunOutcomeOf(const std::exception& aError, bool aStopRequested, const TRVGameChange& aChange) {
  const bool inCommit = dynamic_cast<const ERVCommitError*>(&aError) || dynamic_cast<const ERVMixedGameError*>(&aError);
  // What failed because of a stop (an abandoned download) ends as the stop; a commit, once begun,
  // is told as it ended.
  if (aStopRequested && !inCommit) return {TRVRunEnd::reStopped, TRVFailureKind::fkNone, aChange.StoppedText()};
  TRVFailureKind kind = aChange.Kind() == TRVGameChange::TKind::gcUpdate ? TRVFailureKind::fkNeedsFullBuild
                                                                          : TRVFailureKind::fkOther;
  if (dynamic_cast<const ERVMixedGameError*>(&aError))
    kind = TRVFailureKind::fkMixedGame;
  else if (dynamic_cast<const ERVCommitError*>(&aError))
    kind = TRVFailureKind::fkCommit;
  else if (dynamic_cast<const ERVFileInUseError*>(&aError))
    kind = TRVFailureKind::fkFileInUse;
  else if (dynamic_cast<const ERVNoSpaceError*>(&aError))
    kind = TRVFailureKind::fkNoSpace;
  else if (dynamic_cast<const ERVServerError*>(&aError))
    kind = TRVFailureKind::fkServer;
  return {TRVRunEnd::reFailed, kind, aChange.FailureText(aError)};
}

TRVGameRun::TRVGameRun(std::string aThreadName, std::string aRootPath, TRVServerAPI& aServerAPI,
                       TRVGameChange::TKind aKind, TRVOutcomeProc aOnOutcome)
    : TRVThread(std::move(aThreadName)),
      fRootPath(std::move(aRootPath)),
      fServerAPI(aServerAPI),
      fKind(aKind),
      fOnOutcome(std::move(aOnOutcome)) {}

TRVGameRun::~TRVGameRun() = default;

void TRVGameRun::Report(TRVRunOutcome aOutcome) {
  QueueReport([onOutcome = fOnOutcome, outcome = std::move(aOutcome)] {
    if (onOutcome) onOutcome(outcome);
  });
}

void TRVGameRun::Execute() {
  fChange = std::make_unique<TRVGameChange>(fRootPath, fKind, fServerAPI, StopFlag());
  TRVRunOutcome outcome;
  try {
    // A commit that an earlier run could not finish comes first: the game is then wholly at the
    // revision that its "version" file names (a full build sets a journal that cannot be carried
    // out aside: it rebuilds the game instead).
    for (const std::string& line : fChange->FinishInterruptedUpdate()) RecoveryLine(line);
    const bool all = RunUnits();
    outcome.End = all ? TRVRunEnd::reDone : TRVRunEnd::reStopped;
    EndUnits(outcome.End);
    fChange->EndStaging();
    if (all) {
      // Every unit is in: no download is left to resume.
      RVRemoveDownloads(fRootPath);
    } else {
      // Stopped: what was downloaded stays for the next run.
      RVRemoveEmptyDownloads(fRootPath);
      outcome.Text = fChange->StoppedText();
    }
  } catch (const std::exception& e) {
    outcome = RVRunOutcomeOf(e, Terminated(), *fChange);
    // A failure keeps a download that was checked against the list (the retry uses it) and partial
    // ones to resume; an unchecked one goes, and the retry fetches it again.
    try {
      EndUnits(TRVRunEnd::reFailed);
      fChange->EndStaging();
      fChange->DropUncheckedDownload();
    } catch (...) {
    }
  } catch (...) {
    outcome = {TRVRunEnd::reFailed, TRVFailureKind::fkOther, fChange->FailureText(std::string("Unknown error"))};
    try {
      EndUnits(TRVRunEnd::reFailed);
      fChange->EndStaging();
      fChange->DropUncheckedDownload();
    } catch (...) {
    }
  }
  Report(std::move(outcome));
}
