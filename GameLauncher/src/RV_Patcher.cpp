#include "RV_Crypto.h"
#include "RV_Patcher.h"

#include <algorithm>
#include <optional>
#include <set>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_HDiffPatch.h"
#include "RV_MainThread.h"
#include "RV_ServerAPI.h"
#include "RV_Staging.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Utils.h"
#include "RV_Zip.h"

namespace {

// Where each stage starts within a bundle's share of the progress; a stage ends where the next
// one starts.
constexpr float kStageStart[] = {0.0f, 0.5f, 0.5f, 0.6f, 1.0f, 1.0f};

const char* const kFailAdvice = "\r\nPatch could not be applied automatically\r\nPlease download full game version";
// A commit that stopped halfway is finished, never undone: by the next start or "Update".
const char* const kCommitAdvice =
    "\r\nThe update could not be finished\r\nIt is finished when the launcher starts again or on \"Update\"";
const std::string kLauncherExe = "Launcher.exe";
const std::string kLauncherOldExe = "Launcher_old.exe";
const std::string kDiffLibrary = "hdiffz.dll";
constexpr size_t kCopyBufferSize = 1048576;
// Enough of a diff to read its header.
constexpr size_t kDiffHeadSize = 4096;

// A failure of the commit, after its journal was written: the bundle is finished, not undone.
class ERVCommitError : public ERVError {
public:
  using ERVError::ERVError;
};

bool EndsWith(const std::string& aText, const std::string& aTail) {
  return aText.size() >= aTail.size() && aText.compare(aText.size() - aTail.size(), aTail.size(), aTail) == 0;
}

// The folder that holds a file or folder path (native form, a folder ends with a separator).
std::string ParentFolder(std::string aLocal) {
  if (!aLocal.empty() && aLocal.back() == RVFiles::PathDelim) aLocal.pop_back();
  return RVFiles::ExtractFilePath(aLocal);
}

// A target of the commit must be writable, and so must the folder that receives it: found now,
// before anything of the game changes, rather than halfway through the commit. A file that
// carries no write permission at all is read-only and refused, although its new content would
// arrive by a rename.
void CheckWritable(const std::string& aTarget, const char* aVerb) {
  const std::string what = std::string(aVerb) + " file \"" + aTarget + "\". ";
  if (RVFiles::IsReadOnlyFile(aTarget)) throw ERVError(what + "Permission denied");
  const std::string reason = RVFiles::FolderWriteError(ParentFolder(aTarget));
  if (!reason.empty()) throw ERVError(what + reason);
}

void CheckFolderWritable(const std::string& aFolder, const char* aWhat) {
  const std::string reason = RVFiles::FolderWriteError(ParentFolder(aFolder));
  if (!reason.empty()) throw ERVError(std::string(aWhat) + " \"" + aFolder + "\". " + reason);
}

// The path that an operation works on: what it adds, deletes or patches.
const std::string& OperationPath(const TRVPatchOperation& aOperation) {
  return aOperation.Act == TRVPatchAction::paAdd ? aOperation.FilenameTo : aOperation.FilenameFrom;
}

// A script whose result would depend on the order of its operations on one path is refused: two
// operations on one file or folder, or an addition or patch below a folder that it deletes.
// (A file replaced by a folder of the same name, or the other way round, is two paths.)
void CheckOneOperationPerPath(const std::string& aRootPath, const TRVPatchScript& aScript) {
  std::set<std::string> seen;
  std::vector<std::string> deletedFolders;
  for (const TRVPatchOperation& op : aScript) {
    const std::string local = ScriptPathToLocal(aRootPath, OperationPath(op));
    if (!seen.insert(local).second)
      throw ERVError("Path (" + OperationPath(op) + ") is changed by more than one operation of the patch");
    if (op.Act == TRVPatchAction::paDelete && IsScriptFolderPath(op.FilenameFrom)) deletedFolders.push_back(local);
  }
  for (const TRVPatchOperation& op : aScript) {
    if (op.Act == TRVPatchAction::paDelete) continue;
    const std::string local = ScriptPathToLocal(aRootPath, OperationPath(op));
    for (const std::string& folder : deletedFolders)
      if (local.size() > folder.size() && local.compare(0, folder.size(), folder) == 0)
        throw ERVError("Path (" + OperationPath(op) + ") is changed by more than one operation of the patch");
  }
}

// Free room for the staged results, with a margin for the file system's own needs.
void CheckFreeSpace(const std::string& aRootPath, int64_t aStagedBytes) {
  const int64_t margin = std::max<int64_t>(int64_t(16) << 20, aStagedBytes / 20);
  const int64_t needed = aStagedBytes + margin;
  const int64_t available = RVFiles::FreeDiskSpace(aRootPath);
  if (available >= 0 && available < needed)
    throw ERVError("Not enough free disk space for the update: " + ByteSizeToText(needed) + " needed, " +
                   ByteSizeToText(available) + " available");
}

// Writes aContent (from its position to its end) to a staged file and hands it to the system;
// the staging commit waits for the disk. A failure names the game file that the staged one is
// for: the staged name means nothing to the user.
void WriteStaged(const std::string& aStaged, const std::string& aTarget, TRVStream& aContent, int aPermissions) {
  try {
    TRVFileStream file(aStaged, TRVFileMode::fmCreate);
    file.CopyFrom(aContent, kCopyBufferSize);
    file.FlushBuffer();
    if (aPermissions >= 0) RVFiles::SetFilePermissions(aStaged, aPermissions);
  } catch (const std::exception& e) {
    std::string message = e.what();
    for (size_t at = message.find(aStaged); at != std::string::npos; at = message.find(aStaged, at + aTarget.size()))
      message.replace(at, aStaged.size(), aTarget);
    throw ERVError(message);
  }
}

// A staged result against the size and SHA-256 that the patch lists for it, where it lists them.
void CheckResult(const std::optional<TRVPatchResults>& aExpected, const std::string& aScriptPath,
                 const TRVMemoryStream& aContent) {
  if (!aExpected) return;
  const TRVPatchResult* expected = aExpected->Find(aScriptPath);
  if (!expected || expected->Size != aContent.Size() ||
      expected->Sha256 != RVCrypto::Sha256Hex(aContent.AsText()))
    throw ERVError("File (" + aScriptPath + ") made by the patch differs from its expected result");
}

}  // namespace

bool IsIgnoredFile(const std::string& aFilename) {
  const std::string lower = RVText::AsciiLower(aFilename);
  return EndsWith(lower, ".mi") || EndsWith(lower, ".log.txt");
}

TRVPatcher::TRVPatcher(std::string aRootPath, TRVServerAPI& aServerAPI, const TRVPatchChain& aPatchChain,
                       TRVProgressProc aOnProgress, TRVProc aOnDone, TRVTextProc aOnFail)
    : TRVThread("TRVPatcher"),
      fRootPath(std::move(aRootPath)),
      fServerAPI(aServerAPI),
      fOnProgress(std::move(aOnProgress)),
      fOnDone(std::move(aOnDone)),
      fOnFail(std::move(aOnFail)) {
  for (int i = 0; i < aPatchChain.Count(); ++i) fPatchChain.push_back(aPatchChain.Items(i));
  Start();
}

TRVPatcher::~TRVPatcher() {
  DropReports();
  fStopRequested = true;
  TerminateAndWait();
}

void TRVPatcher::SyncProgress(const std::string& aText, float aProgressSub) {
  const auto stage = static_cast<size_t>(fPatchStage);
  const float start = kStageStart[stage];
  const float fraction = (static_cast<float>(fPatchNum) + start + (kStageStart[stage + 1] - start) * aProgressSub) /
                         static_cast<float>(std::max(fPatchCount, 1));
  QueueReport([onProgress = fOnProgress, aText, fraction] {
    if (onProgress) onProgress(aText, fraction);
  });
}

void TRVPatcher::SyncDone() {
  QueueReport([onDone = fOnDone] {
    if (onDone) onDone();
  });
}

void TRVPatcher::SyncFail(const std::string& aError) {
  QueueReport([onFail = fOnFail, aError] {
    if (onFail) onFail(aError);
  });
}

void TRVPatcher::Execute() {
  std::unique_ptr<TRVMemoryStream> archive;
  try {
    // A commit that an earlier run could not finish comes first: the game is then wholly at the
    // revision that its "version" file names.
    for (const std::string& line : RVFinishInterruptedUpdate(fRootPath, false)) SyncProgress(line, 0);
    fHDiffPatch = std::make_unique<TRVHDiffPatch>([this](const std::string& aLine) { SyncProgress(aLine, 0); });
    fPatchCount = static_cast<int32_t>(fPatchChain.size());
    archive = std::make_unique<TRVMemoryStream>();
    for (int32_t n = 0; n < fPatchCount; ++n) {
      if (StopRequested()) break;
      fPatchNum = n;
      const TRVBundle& bundle = fPatchChain[static_cast<size_t>(n)];
      RV_ASSERT(bundle.Size >= 1);
      DownloadPatch(bundle, *archive);
      if (StopRequested()) break;

      TRVZipReader zip(*archive);
      fPatchStage = TRVPatchStage::psLoading;
      SyncProgress("Patch containing " + std::to_string(zip.Count()) + " entries", 0);
      CheckPatchVersion(bundle, zip);
      TRVPatchScript script;
      LoadPatchScript(zip, script);
      SyncProgress("Patch containing " + std::to_string(script.Count()) + " operations", 0);
      VerifyScript(zip, script);
      // Last safe point of this bundle: once its application has begun, it is carried through.
      if (StopRequested()) break;
      ApplyScript(zip, script, bundle.Name);
    }
    archive.reset();
    if (!StopRequested()) {
      fPatchStage = TRVPatchStage::psDone;
      SyncProgress("Done", 0);
      SyncDone();
    }
    fHDiffPatch.reset();
  } catch (const ERVCommitError& e) {
    fHDiffPatch.reset();
    archive.reset();
    if (!StopRequested()) SyncFail(e.what() + std::string(kCommitAdvice));
  } catch (const std::exception& e) {
    fHDiffPatch.reset();
    archive.reset();
    if (!StopRequested()) SyncFail(e.what() + std::string(kFailAdvice));
  } catch (...) {
    fHDiffPatch.reset();
    archive.reset();
    if (!StopRequested()) SyncFail("Unknown error" + std::string(kFailAdvice));
  }
}

void TRVPatcher::DownloadPatch(const TRVBundle& aBundle, TRVMemoryStream& aToStream) {
  fPatchStage = TRVPatchStage::psDownloading;
  aToStream.Clear();
  SyncProgress("Downloading \"" + aBundle.Name + "\" ..", 0);
  const auto sizeText = [&] {
    return std::to_string(aToStream.Size()) + "/" + std::to_string(aBundle.Size) + " bytes";
  };
  const auto part = [&] {
    return static_cast<float>(static_cast<double>(aToStream.Size()) / static_cast<double>(aBundle.Size));
  };
  try {
    if (aBundle.Location == TRVBundleLocation::blServer) {
      fServerAPI.FileGet(
          aBundle.Url2, aToStream,
          [&] {
            if (Terminated()) fStopRequested = true;
            SyncProgress("Downloading " + sizeText(), part());
          },
          &fStopRequested);
    } else {
      aToStream.LoadFromFile(aBundle.Url2);
      SyncProgress("Loaded " + sizeText(), part());
    }
    // Nothing arrived (an empty reply, or no connection at all): no archive to look into.
    if (aToStream.Size() == 0)
      throw ERVError(aBundle.Location == TRVBundleLocation::blServer ? "the server sent no data" : "the file is empty");
    aToStream.Seek(0);
    // Before the archive is opened: what arrived must be what the file list announced.
    aBundle.CheckDownload(aToStream.AsText());
  } catch (const std::exception& e) {
    throw ERVError("Failed to download \"" + aBundle.Name + "\" - " + e.what());
  }
  SyncProgress("Downloaded " + sizeText(), 1);
}

void TRVPatcher::CheckPatchVersion(const TRVBundle& aBundle, TRVZipReader& aZip) {
  const std::unique_ptr<TRVMemoryStream> entry = aZip.ReadEntry("version");
  const TRVDecodedText decoded = RVText::Decode(entry->AsText());
  const std::string text = RVText::Trim(RVText::JoinLinesCRLF(RVText::SplitLines(decoded.Text)));
  const TRVGameVersion version = TRVGameVersion::NewFromString(text);
  if (version.VersionTo != aBundle.Version.VersionTo)
    throw ERVError("Version in patch (" + std::to_string(version.VersionTo) + ") mismatches version in description (" +
                   std::to_string(aBundle.Version.VersionTo) + ")");
}

void TRVPatcher::LoadPatchScript(TRVZipReader& aZip, TRVPatchScript& aScript) {
  const std::unique_ptr<TRVMemoryStream> entry = aZip.ReadEntry("script");
  aScript.LoadFromStream(*entry);
}

void TRVPatcher::VerifyScript(TRVZipReader& aZip, TRVPatchScript& aScript) {
  fPatchStage = TRVPatchStage::psVerifying;
  // Every path that the application will touch must lie inside the game folder: the one that an
  // operation works on, and FilenameTo, which names a diff's entry.
  for (const TRVPatchOperation& op : aScript) {
    ScriptPathToLocal(fRootPath, OperationPath(op));
    if (op.Act == TRVPatchAction::paPatch) ScriptPathToLocal(fRootPath, op.FilenameTo);
  }
  CheckOneOperationPerPath(fRootPath, aScript);

  int64_t stagedBytes = 0;
  for (const TRVPatchOperation& op : aScript) {
    const std::string path = ScriptPathToLocal(fRootPath, OperationPath(op));
    switch (op.Act) {
      case TRVPatchAction::paAdd: {
        if (IsScriptFolderPath(op.FilenameTo)) {
          if (!RVFiles::DirectoryExists(path)) CheckFolderWritable(path, "Unable to create directory");
          break;
        }
        const std::string entryName = BackslashToSlash(op.FilenameTo);
        stagedBytes += aZip.EntryInfo(entryName).Size;
        if (RVFiles::FileExists(path)) {
          const std::unique_ptr<TRVMemoryStream> entry = aZip.ReadEntry(entryName);
          if (!FileEqualsStream(path, *entry)) throw ERVError("Different file (" + op.FilenameTo + ") already exists");
        }
        CheckWritable(path, "Cannot create");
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
          CheckFolderWritable(path, "Cannot delete folder");
        } else if (RVFiles::FileExists(path)) {
          if (GetFileHash(path) != op.FilenameFromHash)
            throw ERVError("File that needs to be deleted (" + op.FilenameFrom + ") is different");
          CheckWritable(path, "Cannot delete");
        }
        break;
      }
      case TRVPatchAction::paPatch: {
        if (op.FilenameFrom == kDiffLibrary) throw ERVError("Launcher DLL needs to be updated");
        if (GetFileHash(path) != op.FilenameFromHash)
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
        stagedBytes += sizes.NewSize;
        CheckWritable(path, "Cannot create");
        break;
      }
    }
  }
  CheckFreeSpace(fRootPath, stagedBytes);
}

void TRVPatcher::ApplyScript(TRVZipReader& aZip, TRVPatchScript& aScript, const std::string& aBundleName) {
  fPatchStage = TRVPatchStage::psPatching;
  std::optional<TRVPatchResults> expected;
  if (aZip.HasEntry(TRVPatchResults::EntryName))
    expected = TRVPatchResults::FromText(std::string(aZip.ReadEntry(TRVPatchResults::EntryName)->AsText()));

  // Every result goes to the staging folder first; the game changes only in the commit below.
  TRVStaging staging(fRootPath, aBundleName);
  // One set of buffers for the whole pass: allocating them anew for every file costs more than
  // the patching itself.
  TRVMemoryStream entry, streamOld, streamNew;
  int produced = 0;
  const int count = aScript.Count();
  for (int i = 0; i < count; ++i) {
    const TRVPatchOperation& op = aScript[i];
    const float sub = static_cast<float>(i) / static_cast<float>(count);
    switch (op.Act) {
      case TRVPatchAction::paAdd: {
        SyncProgress("Adding \"" + op.FilenameTo + "\"", sub);
        if (IsScriptFolderPath(op.FilenameTo)) {
          staging.AddFolder(op.FilenameTo);
          break;
        }
        const std::string path = ScriptPathToLocal(fRootPath, op.FilenameTo);
        const std::string entryName = BackslashToSlash(op.FilenameTo);
        aZip.ReadEntry(entryName, entry);
        CheckResult(expected, op.FilenameTo, entry);
        // The archive's permission bits where it keeps them (an executable stays executable), with
        // the owner's right to read and write kept so that a later patch can replace the file;
        // otherwise those of the file it replaces.
        const int archived = aZip.EntryInfo(entryName).Permissions;
        const int permissions = archived >= 0 ? (archived | 0600) : RVFiles::FilePermissions(path);
        const std::string staged = staging.NewFilePath();
        entry.Seek(0);
        WriteStaged(staged, path, entry, permissions);
        staging.MoveIn(staged, op.FilenameTo);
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
        const std::string path = ScriptPathToLocal(fRootPath, op.FilenameFrom);
        if (!RVFiles::FileExists(path)) throw ERVError("File does not exist");
        aZip.ReadEntry(BackslashToSlash(op.FilenameTo), entry);
        streamOld.LoadFromFile(path);
        streamNew.SetSize(0);
        streamNew.Seek(0);
        fHDiffPatch->ApplyPatch(streamOld, entry, streamNew);
        CheckResult(expected, op.FilenameFrom, streamNew);
        const std::string staged = staging.NewFilePath();
        streamNew.Seek(0);
        WriteStaged(staged, path, streamNew, RVFiles::FilePermissions(path));
        // The running launcher keeps its file under the old name; the next start removes it.
        if (op.FilenameFrom == kLauncherExe)
          staging.ReplaceLauncher(staged, op.FilenameFrom);
        else
          staging.MoveIn(staged, op.FilenameFrom);
        ++produced;
        break;
      }
    }
  }
  if (expected && expected->Count() != produced)
    throw ERVError("The patch lists " + std::to_string(expected->Count()) + " results but makes " +
                   std::to_string(produced) + " files");
  try {
    staging.Commit();
  } catch (const std::exception& e) {
    throw ERVCommitError(e.what());
  }
}
