#include "RV_Patcher.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "RV_Assert.h"
#include "RV_Crypto.h"
#include "RV_DownloadMeter.h"
#include "RV_Files.h"
#include "RV_GameChange.h"
#include "RV_GamePaths.h"
#include "RV_HDiffPatch.h"
#include "RV_MainThread.h"
#include "RV_ServerAPI.h"
#include "RV_Staging.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Thread.h"
#include "RV_Utils.h"
#include "RV_Zip.h"

namespace {

// Where each stage starts within a bundle's share of the progress; a stage ends where the next
// one starts.
constexpr float kStageStart[] = {0.0f, 0.5f, 0.5f, 0.6f, 1.0f, 1.0f};

const std::string kDiffLibrary = "hdiffz.dll";
constexpr size_t kCopyBufferSize = 1048576;
// Enough of a diff to read its header.
constexpr size_t kDiffHeadSize = 4096;
// The entries that are read into memory are small by nature; an archive that says otherwise is
// refused before they are read. A script of 200,000 operations stays well below its cap.
constexpr int64_t kMaxVersionEntry = int64_t(64) << 10;
constexpr int64_t kMaxScriptEntry = int64_t(32) << 20;
constexpr int64_t kMaxResultsEntry = int64_t(32) << 20;

bool EndsWith(const std::string& aText, const std::string& aTail) {
  return aText.size() >= aTail.size() && aText.compare(aText.size() - aTail.size(), aTail.size(), aTail) == 0;
}

// The path that an operation works on: what it adds, deletes or patches.
const std::string& OperationPath(const TRVPatchOperation& aOperation) {
  return aOperation.Act == TRVPatchAction::paAdd ? aOperation.FilenameTo : aOperation.FilenameFrom;
}

// A script whose result would depend on the order of its operations on one path is refused: two
// operations on one file or folder, or an addition or patch below a folder that it deletes.
// (A file replaced by a folder of the same name, or the other way round, is two paths.)
void CheckOneOperationPerPath(const std::string& aRootPath, const TRVPatchScript& aScript) {
  std::map<std::string, const TRVPatchOperation*> seen;
  std::vector<std::string> deletedFolders;
  for (const TRVPatchOperation& op : aScript) {
    // Keyed as the file system compares names: "Data\\x" and "data\\X" are one file on Windows.
    const std::string local = RVGamePaths::PathKey(ScriptPathToLocal(aRootPath, OperationPath(op)));
    const auto [at, added] = seen.emplace(local, &op);
    if (!added) {
      // A file renamed only in letter case (built on a system that tells the two names apart) is
      // its deletion followed by the addition under the new name: the commit keeps that order.
      const TRVPatchOperation& earlier = *at->second;
      const bool renamedByCase = earlier.Act == TRVPatchAction::paDelete && op.Act == TRVPatchAction::paAdd &&
                                 !IsScriptFolderPath(earlier.FilenameFrom) && !IsScriptFolderPath(op.FilenameTo) &&
                                 earlier.FilenameFrom != op.FilenameTo;
      if (!renamedByCase)
        throw ERVError("Path (" + OperationPath(op) + ") is changed by more than one operation of the patch");
    }
    if (op.Act == TRVPatchAction::paDelete && IsScriptFolderPath(op.FilenameFrom)) deletedFolders.push_back(local);
  }
  for (const TRVPatchOperation& op : aScript) {
    if (op.Act == TRVPatchAction::paDelete) continue;
    const std::string local = RVGamePaths::PathKey(ScriptPathToLocal(aRootPath, OperationPath(op)));
    for (const std::string& folder : deletedFolders)
      if (local.size() > folder.size() && local.compare(0, folder.size(), folder) == 0)
        throw ERVError("Path (" + OperationPath(op) + ") is changed by more than one operation of the patch");
  }
}

using TStagedFile = TRVStaging::TContent;

[[noreturn]] void RefuseResult(const std::string& aScriptPath) {
  throw ERVError("File (" + aScriptPath + ") made by the patch differs from its expected result");
}

// A result's size, as an entry or a diff announces it, against the patch's results entry where
// it has one: found before anything is written.
void CheckResultSize(const std::optional<TRVPatchResults>& aExpected, const std::string& aScriptPath, int64_t aSize) {
  if (!aExpected) return;
  const TRVPatchResult* expected = aExpected->Find(aScriptPath);
  if (!expected || expected->Size != aSize) RefuseResult(aScriptPath);
}

// A staged result against the size and SHA-256 that the patch lists for it, where it lists them.
void CheckResult(const std::optional<TRVPatchResults>& aExpected, const std::string& aScriptPath,
                 const TStagedFile& aStaged) {
  if (!aExpected) return;
  const TRVPatchResult* expected = aExpected->Find(aScriptPath);
  if (!expected || expected->Size != aStaged.Size || expected->Sha256 != aStaged.Sha256) RefuseResult(aScriptPath);
}

// The record of the installed files after the patch aScript: what it deletes goes (a folder with
// everything below it), what it adds or patches is in.
std::vector<std::string> RecordAfter(const std::vector<std::string>& aRecord, const TRVPatchScript& aScript) {
  std::map<std::string, std::string> files;  // by PathKey
  for (const std::string& path : aRecord) files[RVGamePaths::PathKey(path)] = path;
  for (const TRVPatchOperation& op : aScript) {
    const std::string& path = OperationPath(op);
    const std::string key = RVGamePaths::PathKey(path);
    if (op.Act == TRVPatchAction::paDelete && IsScriptFolderPath(path)) {
      for (auto at = files.lower_bound(key); at != files.end() && at->first.compare(0, key.size(), key) == 0;)
        at = files.erase(at);
    } else if (op.Act == TRVPatchAction::paDelete) {
      files.erase(key);
    } else if (!IsScriptFolderPath(path)) {
      files[key] = path;
    }
  }
  std::vector<std::string> paths;
  for (auto& [key, path] : files) paths.push_back(std::move(path));
  return paths;
}

std::optional<TRVPatchResults> ReadResults(TRVZipReader& aZip) {
  if (!aZip.HasEntry(TRVPatchResults::EntryName)) return std::nullopt;
  return TRVPatchResults::FromText(std::string(aZip.ReadEntry(TRVPatchResults::EntryName, kMaxResultsEntry)->AsText()));
}

}  // namespace

bool IsIgnoredFile(const std::string& aFilename) {
  const std::string lower = RVText::AsciiLower(aFilename);
  return EndsWith(lower, ".mi") || EndsWith(lower, ".log.txt");
}

TRVPatcher::TRVPatcher(std::string aRootPath, TRVServerAPI& aServerAPI, const TRVPatchChain& aPatchChain,
                       TRVProgressProc aOnProgress, TRVProc aOnDone, TRVTextProc aOnFail,
                       TRVBundle::TManifest aInstalledManifest)
    : TRVPatcher(std::move(aRootPath), aServerAPI, aPatchChain, std::move(aOnProgress),
                 RVOutcomeToCallbacks(std::move(aOnDone), std::move(aOnFail)), std::move(aInstalledManifest)) {}

TRVPatcher::TRVPatcher(std::string aRootPath, TRVServerAPI& aServerAPI, const TRVPatchChain& aPatchChain,
                       TRVProgressProc aOnProgress, TRVOutcomeProc aOnOutcome, TRVBundle::TManifest aInstalledManifest)
    : TRVGameRun("TRVPatcher", std::move(aRootPath), aServerAPI, TRVGameChange::TKind::gcUpdate, std::move(aOnOutcome)),
      fOnProgress(std::move(aOnProgress)),
      fInstalledManifest(std::move(aInstalledManifest)) {
  for (int i = 0; i < aPatchChain.Count(); ++i) fPatchChain.push_back(aPatchChain.Items(i));
  Start();
}

TRVPatcher::~TRVPatcher() {
  DropReports();
  TerminateAndWait();
}

bool TRVPatcher::LookAheadWanted() {
  const char* text = std::getenv("RV_UPDATE_LOOKAHEAD");
  return !text || std::string(text) != "0";
}

// The download of the next bundle on a thread of its own. Its stop is its own, set by the worker
// at its safe points, so that the worker can also end it for want of room.
struct TRVPatcher::TLookAhead {
  TLookAhead(const std::string& aRootPath, TRVServerAPI& aServerAPI, const TRVBundle& aBundle)
      : Bundle(aBundle), Change(aRootPath, TRVGameChange::TKind::gcUpdate, aServerAPI, Stop), Meter(aBundle.Name, aBundle.Size) {}
  ~TLookAhead() {
    Stop = true;
    if (Thread.joinable()) Thread.join();
  }
  float Part() const { return static_cast<float>(static_cast<double>(Bytes) / static_cast<double>(Bundle.Size)); }

  const TRVBundle& Bundle;
  std::atomic<bool> Stop{false};
  TRVGameChange Change;
  TRVDownloadMeter Meter;
  std::thread Thread;
  // Guarded by Lock: until the chain reaches the bundle (Reached), its lines wait here and its
  // meter line is shown once per tenth; from then on everything is reported as it comes.
  std::mutex Lock;
  std::condition_variable Ended;
  bool Reached = false;
  bool Finished = false;
  int64_t Bytes = 0;
  std::string MeterLine;
  int ShownTenths = -1;
  std::vector<std::string> Lines;
  std::string Archive;
  std::exception_ptr Error;
};

bool TRVPatcher::StopRequested() const {
  // The download ahead ends with the run.
  if (Terminated() && fAhead) fAhead->Stop = true;
  return Terminated();
}

void TRVPatcher::StartLookAhead(size_t aIndex, int64_t aInWorkBytes) {
  if (aIndex >= fPatchChain.size() || !LookAheadWanted()) return;
  const TRVBundle& bundle = fPatchChain[aIndex];
  if (bundle.Location != TRVBundleLocation::blServer || bundle.Size < 1) return;
  // Its download asks room for the archive and as much again for its results; the bundle in
  // work keeps what it needs. Otherwise it waits for its turn.
  if (!Change().HasFreeSpace(2 * bundle.Size + aInWorkBytes)) return;
  fAhead = std::make_unique<TLookAhead>(RootPath(), ServerAPI(), bundle);
  TLookAhead& ahead = *fAhead;
  ahead.Thread = std::thread([this, &ahead] {
    RVThread::SetCurrentName("TRVPatcher download ahead");
    std::string archive;
    std::exception_ptr error;
    try {
      archive = ahead.Change.Download(ahead.Bundle, ahead.Bundle.Size, [&](int64_t aBytes) {
        std::lock_guard<std::mutex> guard(ahead.Lock);
        ahead.Bytes = aBytes;
        ahead.MeterLine = ahead.Meter.Update(aBytes, TRVDownloadMeter::TClock::now());
        if (ahead.Reached) {
          SyncProgress(ahead.MeterLine, ahead.Part());
        } else if (const int tenths = TRVDownloadMeter::TenthsDone(ahead.MeterLine); tenths > ahead.ShownTenths) {
          ahead.ShownTenths = tenths;
          SyncAheadLine(ahead.MeterLine);
        }
      }, [&](const std::string& aLine) {
        std::lock_guard<std::mutex> guard(ahead.Lock);
        if (ahead.Reached)
          SyncProgress(aLine, ahead.Part());
        else if (!TRVServerAPI::IsWaitLine(aLine))  // a wait that is over by then is not worth a line
          ahead.Lines.push_back(aLine);
      });
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> guard(ahead.Lock);
    ahead.Archive = archive;
    ahead.Error = error;
    ahead.Finished = true;
    ahead.Ended.notify_all();
  });
}

std::string TRVPatcher::TakeLookAhead(const TRVBundle& aBundle) {
  TLookAhead& ahead = *fAhead;
  fPatchStage = TRVPatchStage::psDownloading;
  SyncProgress("Downloading \"" + aBundle.Name + "\" ..", 0);
  {
    std::unique_lock<std::mutex> lock(ahead.Lock);
    for (const std::string& line : ahead.Lines) SyncProgress(line, ahead.Part());
    ahead.Lines.clear();
    if (!ahead.MeterLine.empty()) SyncProgress(ahead.MeterLine, ahead.Part());
    ahead.Reached = true;
    while (!ahead.Finished) {
      StopRequested();
      ahead.Ended.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  ahead.Thread.join();
  Change().TakeDownload(ahead.Change);
  const std::string archive = ahead.Archive;
  const std::exception_ptr error = ahead.Error;
  fAhead.reset();
  if (error) {
    if (StopRequested()) return archive;
    std::rethrow_exception(error);
  }
  SyncProgress("Downloaded " + std::to_string(aBundle.Size) + "/" + std::to_string(aBundle.Size) + " bytes", 1);
  return archive;
}

void TRVPatcher::EndLookAhead(bool aDropUnchecked) {
  if (!fAhead) return;
  fAhead->Stop = true;
  fAhead->Thread.join();
  if (aDropUnchecked && !Terminated()) {
    fAhead->Stop = false;
    fAhead->Change.DropUncheckedDownload();
  }
  fAhead.reset();
}

void TRVPatcher::SyncProgress(const std::string& aText, float aProgressSub) {
  const auto stage = static_cast<size_t>(fPatchStage);
  const float start = kStageStart[stage];
  const float fraction = (static_cast<float>(fPatchNum) + start + (kStageStart[stage + 1] - start) * aProgressSub) /
                         static_cast<float>(std::max(fPatchCount, 1));
  std::lock_guard<std::mutex> guard(fReportLock);
  fLastFraction = std::max(fLastFraction, fraction);
  QueueReport([onProgress = fOnProgress, aText, fraction] {
    if (onProgress) onProgress(aText, fraction);
  });
}

void TRVPatcher::SyncAheadLine(const std::string& aText) {
  std::lock_guard<std::mutex> guard(fReportLock);
  QueueReport([onProgress = fOnProgress, aText, fraction = fLastFraction] {
    if (onProgress) onProgress(aText, fraction);
  });
}

bool TRVPatcher::RunUnits() {
  fRecord = Change().InstalledFiles(fInstalledManifest, [this](const std::string& aLine) { SyncProgress(aLine, 0); });
  fHDiffPatch = std::make_unique<TRVHDiffPatch>([this](const std::string& aLine) { SyncProgress(aLine, 0); });
  fPatchCount = static_cast<int32_t>(fPatchChain.size());
  int32_t applied = 0;
  for (int32_t n = 0; n < fPatchCount; ++n) {
    if (StopRequested()) break;
    fPatchNum = n;
    const TRVBundle& bundle = fPatchChain[static_cast<size_t>(n)];
    const std::string archive = fAhead ? TakeLookAhead(bundle) : DownloadPatch(bundle);
    if (StopRequested()) break;
    StartLookAhead(static_cast<size_t>(n) + 1, bundle.Size);

    TRVZipReader zip(archive);
    fPatchStage = TRVPatchStage::psLoading;
    SyncProgress("Patch containing " + std::to_string(zip.Count()) + " entries", 0);
    CheckPatchVersion(bundle, zip);
    TRVPatchScript script;
    LoadPatchScript(zip, script);
    SyncProgress("Patch containing " + std::to_string(script.Count()) + " operations", 0);
    VerifyScript(zip, script);
    if (StopRequested()) break;
    // Stopped while staging: the archive stays, checked, for the next run.
    if (!ApplyScript(zip, script, bundle.Name)) break;
    // Committed: its archive is of no more use.
    if (bundle.Location == TRVBundleLocation::blServer) Change().DropDownload();
    ++applied;
  }
  EndLookAhead(false);
  // A stop asked during the last commit comes too late to hold anything back.
  if (applied != fPatchCount) return false;
  fPatchStage = TRVPatchStage::psDone;
  SyncProgress("Done", 0);
  return true;
}

// A failure drops the download ahead where the list gives no SHA-256, as the bundle in work's own;
// a stop keeps it to resume.
void TRVPatcher::EndUnits(TRVRunEnd aEnd) {
  EndLookAhead(aEnd == TRVRunEnd::reFailed);
  fHDiffPatch.reset();
}

std::string TRVPatcher::DownloadPatch(const TRVBundle& aBundle) {
  fPatchStage = TRVPatchStage::psDownloading;
  SyncProgress("Downloading \"" + aBundle.Name + "\" ..", 0);
  int64_t bytes = 0;
  const auto sizeText = [&] { return std::to_string(bytes) + "/" + std::to_string(aBundle.Size) + " bytes"; };
  const auto part = [&] {
    return static_cast<float>(static_cast<double>(bytes) / static_cast<double>(aBundle.Size));
  };
  std::string archive;
  if (aBundle.Location == TRVBundleLocation::blServer) {
    TRVDownloadMeter meter(aBundle.Name, aBundle.Size);
    // A list entry without a size names no archive that could be fetched or checked.
    if (aBundle.Size < 1)
      throw ERVServerError("Failed to download \"" + aBundle.Name + "\" - the file list gives its size as " +
                     std::to_string(aBundle.Size) + " bytes");
    try {
      // What the bundle will stage is known only from the archive; its own size is the least.
      archive = Change().Download(aBundle, aBundle.Size, [&](int64_t aBytes) {
        bytes = aBytes;
        SyncProgress(meter.Update(aBytes, TRVDownloadMeter::TClock::now()), part());
      }, [&](const std::string& aLine) { SyncProgress(aLine, part()); });
    } catch (const std::exception&) {
      if (StopRequested()) return archive;
      throw;
    }
  } else {
    try {
      // A local archive is read where it lies.
      archive = aBundle.Url2;
      bytes = TRVFileStream(archive, TRVFileMode::fmOpenRead).Size();
      if (bytes == 0 || aBundle.Size < 1) throw ERVError("the file is empty");
      SyncProgress("Loaded " + sizeText(), part());
      // One that a signed list vouched for must still be the archive it listed.
      if (!aBundle.Sha256.empty()) aBundle.CheckDownload(bytes, RVCrypto::FileSha256Hex(archive));
    } catch (const std::exception& e) {
      throw ERVError("Failed to download \"" + aBundle.Name + "\" - " + e.what());
    }
  }
  SyncProgress("Downloaded " + sizeText(), 1);
  return archive;
}

void TRVPatcher::CheckPatchVersion(const TRVBundle& aBundle, TRVZipReader& aZip) {
  const std::unique_ptr<TRVMemoryStream> entry = aZip.ReadEntry("version", kMaxVersionEntry);
  const TRVDecodedText decoded = RVText::Decode(entry->AsText());
  const std::string text = RVText::Trim(RVText::JoinLinesCRLF(RVText::SplitLines(decoded.Text)));
  const TRVGameVersion version = TRVGameVersion::NewFromString(text);
  if (version.VersionTo != aBundle.Version.VersionTo)
    throw ERVError("Version in patch (" + std::to_string(version.VersionTo) + ") mismatches version in description (" +
                   std::to_string(aBundle.Version.VersionTo) + ")");
}

void TRVPatcher::LoadPatchScript(TRVZipReader& aZip, TRVPatchScript& aScript) {
  const std::unique_ptr<TRVMemoryStream> entry = aZip.ReadEntry("script", kMaxScriptEntry);
  aScript.LoadFromStream(*entry);
}

void TRVPatcher::VerifyScript(TRVZipReader& aZip, TRVPatchScript& aScript) {
  fPatchStage = TRVPatchStage::psVerifying;
  // Every path that the application will touch must lie inside the game folder: the one that an
  // operation works on, and FilenameTo, which names a diff's entry.
  for (const TRVPatchOperation& op : aScript) {
    ScriptPathToLocal(RootPath(), OperationPath(op));
    if (op.Act == TRVPatchAction::paPatch) ScriptPathToLocal(RootPath(), op.FilenameTo);
  }
  CheckOneOperationPerPath(RootPath(), aScript);
  const std::optional<TRVPatchResults> expected = ReadResults(aZip);

  // The MD5 of every file that the bundle deletes or patches, on one worker per processor; the
  // checks below then go in the script's order, so that the first fault is the one reported. A
  // file that cannot be read is read again there, which raises its error.
  std::vector<std::string> hashPaths;
  for (const TRVPatchOperation& op : aScript)
    if (op.Act == TRVPatchAction::paPatch || (op.Act == TRVPatchAction::paDelete && !IsScriptFolderPath(op.FilenameFrom)))
      hashPaths.push_back(ScriptPathToLocal(RootPath(), op.FilenameFrom));
  std::vector<std::optional<std::string>> hashes(hashPaths.size());
  RVThread::ForEachOnWorkers(hashPaths.size(), LookAheadWanted() ? RVThread::ProcessorCount() : 1, [&](size_t aIndex) {
    // A stop leaves the rest unread: the run ends right after this pass.
    if (Terminated()) return;
    try {
      if (RVFiles::FileExists(hashPaths[aIndex])) hashes[aIndex] = GetFileHash(hashPaths[aIndex]);
    } catch (const std::exception&) {
    }
  });
  if (StopRequested()) return;
  std::map<std::string, std::string> hashOf;
  for (size_t i = 0; i < hashPaths.size(); ++i)
    if (hashes[i]) hashOf.emplace(hashPaths[i], *hashes[i]);
  const auto fileHash = [&](const std::string& aPath) {
    const auto found = hashOf.find(aPath);
    return found != hashOf.end() ? found->second : GetFileHash(aPath);
  };

  int64_t stagedBytes = 0;
  for (const TRVPatchOperation& op : aScript) {
    const std::string path = ScriptPathToLocal(RootPath(), OperationPath(op));
    switch (op.Act) {
      case TRVPatchAction::paAdd: {
        if (IsScriptFolderPath(op.FilenameTo)) {
          if (!RVFiles::DirectoryExists(path)) TRVGameChange::CheckFolderWritable(path, "Unable to create directory");
          break;
        }
        const std::string entryName = BackslashToSlash(op.FilenameTo);
        const int64_t size = aZip.EntryInfo(entryName).Size;
        CheckResultSize(expected, op.FilenameTo, size);
        stagedBytes += size;
        // A folder in the way is moved aside at the commit (RV_Staging): its place must be writable.
        if (RVFiles::DirectoryExists(path)) {
          TRVGameChange::CheckFolderWritable(path, "Cannot create");
          break;
        }
        if (RVFiles::FileExists(path)) {
          const std::unique_ptr<TRVStream> entry = aZip.OpenEntry(entryName);
          if (!FileEqualsStream(path, *entry)) throw ERVError("Different file (" + op.FilenameTo + ") already exists");
        }
        TRVGameChange::CheckWritable(path, "Cannot create");
        break;
      }
      case TRVPatchAction::paDelete: {
        if (IsScriptFolderPath(op.FilenameFrom)) {
          if (!RVFiles::DirectoryExists(path)) break;
          for (const std::string& file : RVFiles::ListFiles(path)) {
            const std::string name = RVFiles::ExtractFileName(file);
            if (!IsIgnoredFile(name) && !aScript.ContainsFileDelete(op.FilenameFrom + name))
              throw ERVError("Folder that needs to be deleted (" + op.FilenameFrom + ") is not going to be empty");
          }
          TRVGameChange::CheckFolderWritable(path, "Cannot delete folder");
        } else if (RVFiles::FileExists(path)) {
          if (fileHash(path) != op.FilenameFromHash)
            throw ERVError("File that needs to be deleted (" + op.FilenameFrom + ") is different");
          TRVGameChange::CheckWritable(path, "Cannot delete");
        }
        break;
      }
      case TRVPatchAction::paPatch: {
        if (RVGamePaths::SamePath(op.FilenameFrom, kDiffLibrary)) throw ERVError("Launcher DLL needs to be updated");
        if (fileHash(path) != op.FilenameFromHash)
          throw ERVError("File that needs to be patched (" + op.FilenameFrom + ") is different");
        // The diff's header says what it applies to and what it makes: a diff for another file is
        // found now, and its result counts towards the room that staging needs.
        TRVMemoryStream head;
        const std::string headBytes = aZip.ReadEntryHead(BackslashToSlash(op.FilenameTo), kDiffHeadSize);
        head.Write(headBytes.data(), headBytes.size());
        head.Seek(0);
        const TRVHDiffPatch::TDiffSizes sizes = fHDiffPatch->DiffInfo(head);
        if (sizes.OldSize != RVFiles::FileSize(path))
          throw ERVError("Diff (" + op.FilenameTo + ") does not fit the file it patches");
        CheckResultSize(expected, op.FilenameFrom, sizes.NewSize);
        stagedBytes += sizes.NewSize;
        TRVGameChange::CheckWritable(path, "Cannot create");
        break;
      }
    }
  }
  // The download ahead gives way where the results need its room: it goes on after this bundle.
  if (fAhead && !Change().HasFreeSpace(stagedBytes + fAhead->Bundle.Size)) {
    fAhead->Stop = true;
    fAhead.reset();
  }
  Change().CheckFreeSpace(stagedBytes);
}

bool TRVPatcher::ApplyScript(TRVZipReader& aZip, TRVPatchScript& aScript, const std::string& aBundleName) {
  fPatchStage = TRVPatchStage::psPatching;
  const std::optional<TRVPatchResults> expected = ReadResults(aZip);

  // Every result goes to the staging folder first; the game changes only in the commit below.
  Change().BeginStaging(aBundleName);
  TRVStaging& staging = Change().Staging();
  // Files are streamed: an added file from its entry through one buffer, a patch from the old file
  // and the diff's entry into the staged file, so memory does not grow with their sizes.
  int produced = 0;
  const int count = aScript.Count();
  for (int i = 0; i < count; ++i) {
    // Nothing of the game has changed yet: a stop drops what was staged.
    if (StopRequested()) {
      Change().EndStaging();
      return false;
    }
    const TRVPatchOperation& op = aScript[i];
    const float sub = static_cast<float>(i) / static_cast<float>(count);
    switch (op.Act) {
      case TRVPatchAction::paAdd: {
        SyncProgress("Adding \"" + op.FilenameTo + "\"", sub);
        if (IsScriptFolderPath(op.FilenameTo)) {
          staging.AddFolder(op.FilenameTo);
          break;
        }
        const std::string path = ScriptPathToLocal(RootPath(), op.FilenameTo);
        const std::string entryName = BackslashToSlash(op.FilenameTo);
        // The archive's permission bits where it keeps them (an executable stays executable), with
        // the owner's right to read and write kept so that a later patch can replace the file;
        // otherwise those of the file it replaces.
        const int archived = aZip.EntryInfo(entryName).Permissions;
        const int permissions = archived >= 0 ? (archived | 0600) : RVFiles::FilePermissions(path);
        TStagedFile made;
        const std::string staged = Change().Stage(path, permissions, [&](TRVStream& aTo) {
          aZip.CopyEntry(entryName, aTo, kCopyBufferSize);
        }, made);
        CheckResult(expected, op.FilenameTo, made);
        if (RVFiles::DirectoryExists(path)) staging.MoveAside(op.FilenameTo);
        staging.MoveIn(staged, op.FilenameTo, made);
        ++produced;
        break;
      }
      case TRVPatchAction::paDelete:
        if (IsScriptFolderPath(op.FilenameFrom))
          staging.DeleteFolder(op.FilenameFrom);
        else
          staging.DeleteFile(op.FilenameFrom);
        break;
      case TRVPatchAction::paPatch: {
        SyncProgress("Patching \"" + op.FilenameFrom + "\"", sub);
        const std::string path = ScriptPathToLocal(RootPath(), op.FilenameFrom);
        if (!RVFiles::FileExists(path)) throw ERVError("File does not exist");
        TStagedFile made;
        const std::string staged = Change().Stage(path, RVFiles::FilePermissions(path), [&](TRVStream& aTo) {
          TRVFileStream old(path, TRVFileMode::fmOpenRead);
          const std::unique_ptr<TRVStream> diff = aZip.OpenEntry(BackslashToSlash(op.FilenameTo));
          fHDiffPatch->ApplyPatch(old, *diff, aTo);
          // The diff's end, so that its CRC-32 is checked even if the library stopped short of it.
          diff->Seek(diff->Size());
          diff->Read(nullptr, 0);
        }, made);
        CheckResult(expected, op.FilenameFrom, made);
        // The running launcher keeps its file under the old name; the next start removes it.
        if (RVGamePaths::IsLauncherPath(op.FilenameFrom))
          staging.ReplaceLauncher(staged, op.FilenameFrom, made);
        else
          staging.MoveIn(staged, op.FilenameFrom, made);
        ++produced;
        break;
      }
    }
  }
  if (expected && expected->Count() != produced)
    throw ERVError("The patch lists " + std::to_string(expected->Count()) + " results but makes " +
                   std::to_string(produced) + " files");
  if (StopRequested()) {
    Change().EndStaging();
    return false;
  }
  std::optional<std::vector<std::string>> record;
  if (fRecord) {
    record = RecordAfter(*fRecord, aScript);
    Change().StageRecord(*record);
  }
  Change().Commit();
  fRecord = std::move(record);
  for (const std::string& line : Change().CommitLines()) SyncProgress(line, 1);
  return true;
}
