#include "RV_Crypto.h"
#include "RV_Patcher.h"

#include <algorithm>
#include <functional>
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
// The entries that are read into memory are small by nature; an archive that says otherwise is
// refused before they are read. A script of 200,000 operations stays well below its cap.
constexpr int64_t kMaxVersionEntry = int64_t(64) << 10;
constexpr int64_t kMaxScriptEntry = int64_t(32) << 20;
constexpr int64_t kMaxResultsEntry = int64_t(32) << 20;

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
  if (const std::string inUse = RVFiles::FileInUseError(aTarget, "Stonemoor.exe"); !inUse.empty()) throw ERVError(what + inUse);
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

// A staged file being written in order, with its SHA-256 computed on the way: the results check
// needs no second reading of the file. Should a writer ever go back, the digest is made from the
// file at the end.
class TRVStagedFileStream : public TRVStream {
public:
  explicit TRVStagedFileStream(const std::string& aPath) : fPath(aPath), fFile(aPath, TRVFileMode::fmCreate) {}
  int64_t Size() const override { return fSize; }
  int64_t Position() const override { return fPosition; }
  void Seek(int64_t aPosition) override {
    if (aPosition == fPosition) return;
    fInOrder = fInOrder && aPosition == fSize;
    fFile.Seek(aPosition);
    fPosition = aPosition;
  }
  size_t Read(void*, size_t) override { throw ERVError("Cannot read file \"" + fPath + "\" while it is written"); }
  void Write(const void* aBuffer, size_t aCount) override {
    fFile.Write(aBuffer, aCount);
    if (fInOrder) fHash.Update(aBuffer, aCount);
    fPosition += static_cast<int64_t>(aCount);
    fSize = std::max(fSize, fPosition);
  }
  // Hands the bytes to the system (the commit waits for the disk) and gives the digest.
  std::string Finish() {
    fFile.FlushBuffer();
    return fInOrder ? fHash.HexDigest() : RVCrypto::FileSha256Hex(fPath);
  }

private:
  std::string fPath;
  TRVFileStream fFile;
  TRVSha256 fHash;
  int64_t fPosition = 0;
  int64_t fSize = 0;
  bool fInOrder = true;
};

struct TStagedFile {
  int64_t Size = 0;
  std::string Sha256;
};

// Makes a staged file with aProduce writing into it, and sets its permission bits. A failure names
// the game file that the staged one is for: the staged name means nothing to the user.
TStagedFile StageFile(const std::string& aStaged, const std::string& aTarget, int aPermissions,
                      const std::function<void(TRVStream&)>& aProduce) {
  try {
    TRVStagedFileStream file(aStaged);
    aProduce(file);
    TStagedFile result{file.Size(), file.Finish()};
    if (aPermissions >= 0) RVFiles::SetFilePermissions(aStaged, aPermissions);
    return result;
  } catch (const std::exception& e) {
    std::string message = e.what();
    for (size_t at = message.find(aStaged); at != std::string::npos; at = message.find(aStaged, at + aTarget.size()))
      message.replace(at, aStaged.size(), aTarget);
    throw ERVError(message);
  }
}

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

std::optional<TRVPatchResults> ReadResults(TRVZipReader& aZip) {
  if (!aZip.HasEntry(TRVPatchResults::EntryName)) return std::nullopt;
  return TRVPatchResults::FromText(std::string(aZip.ReadEntry(TRVPatchResults::EntryName, kMaxResultsEntry)->AsText()));
}

// The file that a server bundle is downloaded to: one name per address and size, so that only the
// same download is ever resumed.
std::string DownloadPath(const std::string& aRootPath, const TRVBundle& aBundle) {
  const std::string key = aBundle.Url2 + "\n" + std::to_string(aBundle.Size);
  return RVDownloadsFolder(aRootPath) + RVCrypto::Sha256Hex(key).substr(0, 32) + ".zip";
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
  // The finished download of the bundle in work: removed once the bundle is committed, or when it
  // fails (the next attempt fetches it again; interrupted downloads are resumed instead).
  std::string download;
  const auto dropDownload = [&] {
    if (!download.empty() && !StopRequested()) RVFiles::DeleteFile(download);
    RVRemoveEmptyDownloads(fRootPath);
  };
  try {
    // A commit that an earlier run could not finish comes first: the game is then wholly at the
    // revision that its "version" file names.
    for (const std::string& line : RVFinishInterruptedUpdate(fRootPath, false)) SyncProgress(line, 0);
    fHDiffPatch = std::make_unique<TRVHDiffPatch>([this](const std::string& aLine) { SyncProgress(aLine, 0); });
    fPatchCount = static_cast<int32_t>(fPatchChain.size());
    for (int32_t n = 0; n < fPatchCount; ++n) {
      if (StopRequested()) break;
      fPatchNum = n;
      const TRVBundle& bundle = fPatchChain[static_cast<size_t>(n)];
      RV_ASSERT(bundle.Size >= 1);
      const std::string archive = DownloadPatch(bundle);
      if (bundle.Location == TRVBundleLocation::blServer) download = archive;
      if (StopRequested()) break;

      TRVZipReader zip(archive);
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
      // Committed: its archive is of no more use.
      if (!download.empty()) RVFiles::DeleteFile(download);
      download.clear();
    }
    if (!StopRequested()) {
      // Every bundle is in: no download is left to resume.
      RVRemoveDownloads(fRootPath);
      fPatchStage = TRVPatchStage::psDone;
      SyncProgress("Done", 0);
      SyncDone();
    } else {
      RVRemoveEmptyDownloads(fRootPath);
    }
    fHDiffPatch.reset();
  } catch (const ERVCommitError& e) {
    fHDiffPatch.reset();
    dropDownload();
    if (!StopRequested()) SyncFail(e.what() + std::string(kCommitAdvice));
  } catch (const std::exception& e) {
    fHDiffPatch.reset();
    dropDownload();
    if (!StopRequested()) SyncFail(e.what() + std::string(kFailAdvice));
  } catch (...) {
    fHDiffPatch.reset();
    dropDownload();
    if (!StopRequested()) SyncFail("Unknown error" + std::string(kFailAdvice));
  }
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
  try {
    if (aBundle.Location == TRVBundleLocation::blServer) {
      archive = DownloadPath(fRootPath, aBundle);
      RVFiles::ForceDirectories(RVDownloadsFolder(fRootPath));
      const TRVDownloadResult result = fServerAPI.FileGet(
          aBundle.Url2, archive, aBundle.Size,
          [&](int64_t aBytes) {
            if (Terminated()) fStopRequested = true;
            bytes = aBytes;
            SyncProgress("Downloading " + sizeText(), part());
          },
          &fStopRequested);
      // Before the archive is opened: what arrived must be what the file list announced. An
      // archive that is not is never taken again.
      try {
        aBundle.CheckDownload(result.Size, result.Sha256);
      } catch (const ERVError&) {
        RVFiles::DeleteFile(archive);
        throw;
      }
    } else {
      // A local archive is read where it lies.
      archive = aBundle.Url2;
      bytes = TRVFileStream(archive, TRVFileMode::fmOpenRead).Size();
      SyncProgress("Loaded " + sizeText(), part());
      if (bytes == 0) throw ERVError("the file is empty");
    }
  } catch (const std::exception& e) {
    if (StopRequested()) return archive;
    throw ERVError("Failed to download \"" + aBundle.Name + "\" - " + e.what());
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
    ScriptPathToLocal(fRootPath, OperationPath(op));
    if (op.Act == TRVPatchAction::paPatch) ScriptPathToLocal(fRootPath, op.FilenameTo);
  }
  CheckOneOperationPerPath(fRootPath, aScript);
  const std::optional<TRVPatchResults> expected = ReadResults(aZip);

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
        const int64_t size = aZip.EntryInfo(entryName).Size;
        CheckResultSize(expected, op.FilenameTo, size);
        stagedBytes += size;
        if (RVFiles::FileExists(path)) {
          const std::unique_ptr<TRVStream> entry = aZip.OpenEntry(entryName);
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
        CheckResultSize(expected, op.FilenameFrom, sizes.NewSize);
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
  const std::optional<TRVPatchResults> expected = ReadResults(aZip);

  // Every result goes to the staging folder first; the game changes only in the commit below.
  TRVStaging staging(fRootPath, aBundleName);
  // Files are streamed: an added file from its entry through one buffer, a patch from the old file
  // and the diff's entry into the staged file, so memory does not grow with their sizes.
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
        // The archive's permission bits where it keeps them (an executable stays executable), with
        // the owner's right to read and write kept so that a later patch can replace the file;
        // otherwise those of the file it replaces.
        const int archived = aZip.EntryInfo(entryName).Permissions;
        const int permissions = archived >= 0 ? (archived | 0600) : RVFiles::FilePermissions(path);
        const std::string staged = staging.NewFilePath();
        const TStagedFile made = StageFile(staged, path, permissions, [&](TRVStream& aTo) {
          aZip.CopyEntry(entryName, aTo, kCopyBufferSize);
        });
        CheckResult(expected, op.FilenameTo, made);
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
        const std::string staged = staging.NewFilePath();
        const TStagedFile made = StageFile(staged, path, RVFiles::FilePermissions(path), [&](TRVStream& aTo) {
          TRVFileStream old(path, TRVFileMode::fmOpenRead);
          const std::unique_ptr<TRVStream> diff = aZip.OpenEntry(BackslashToSlash(op.FilenameTo));
          fHDiffPatch->ApplyPatch(old, *diff, aTo);
          // The diff's end, so that its CRC-32 is checked even if the library stopped short of it.
          diff->Seek(diff->Size());
          diff->Read(nullptr, 0);
        });
        CheckResult(expected, op.FilenameFrom, made);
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
