#include "RV_Patcher.h"

#include <algorithm>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_HDiffPatch.h"
#include "RV_MainThread.h"
#include "RV_ServerAPI.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Utils.h"
#include "RV_Zip.h"

namespace fs = std::filesystem;

namespace {

// Where each stage starts within a bundle's share of the progress; a stage ends where the next
// one starts.
constexpr float kStageStart[] = {0.0f, 0.5f, 0.5f, 0.6f, 1.0f, 1.0f};

const char* const kFailAdvice = "\r\nPatch could not be applied automatically\r\nPlease download full game version";
const std::string kLauncherExe = "Launcher.exe";
const std::string kLauncherOldExe = "Launcher_old.exe";
const std::string kDiffLibrary = "hdiffz.dll";
constexpr size_t kCopyBufferSize = 1048576;

bool EndsWith(const std::string& aText, const std::string& aTail) {
  return aText.size() >= aTail.size() && aText.compare(aText.size() - aTail.size(), aTail.size(), aTail) == 0;
}

bool IsFolderPath(const std::string& aScriptPath) { return !aScriptPath.empty() && aScriptPath.back() == '\\'; }

// The folder part of a script path, up to and including its last backslash.
std::string ScriptFolderPart(const std::string& aScriptPath) {
  const size_t at = aScriptPath.find_last_of('\\');
  return at == std::string::npos ? std::string() : aScriptPath.substr(0, at + 1);
}

// Follows every symbolic link in aPath, dangling ones too, the way the system would when a file
// is created there. Returns false for a loop of links.
bool ResolveLinks(const fs::path& aPath, fs::path& aResolved) {
  const fs::path relative = aPath.relative_path();
  std::deque<fs::path> pending(relative.begin(), relative.end());
  fs::path result = aPath.root_path();
  int hops = 0;
  while (!pending.empty()) {
    const fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      result = result.parent_path();
      continue;
    }
    const fs::path candidate = result / part;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(candidate, ec))) {
      result = candidate;
      continue;
    }
    if (++hops > 40) return false;
    const fs::path target = fs::read_symlink(candidate, ec);
    if (ec) return false;
    const fs::path targetRelative = target.relative_path();
    pending.insert(pending.begin(), targetRelative.begin(), targetRelative.end());
    if (target.is_absolute()) result = target.root_path();
  }
  aResolved = result;
  return true;
}

bool IsWithin(const fs::path& aFolder, const fs::path& aPath) {
  return std::mismatch(aFolder.begin(), aFolder.end(), aPath.begin(), aPath.end()).first == aFolder.end();
}

// A write target that carries no write permission at all is read-only: it is refused as
// writing it in place would be, although the new content arrives by a rename.
void CheckWritable(const std::string& aTarget) {
  std::error_code ec;
  const fs::file_status status = fs::status(aTarget, ec);
  if (ec || !fs::exists(status)) return;
  const fs::perms writeBits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if ((status.permissions() & writeBits) == fs::perms::none)
    throw ERVError("Cannot create file \"" + aTarget + "\". Permission denied");
}

std::string ReplaceAll(std::string aText, const std::string& aFrom, const std::string& aTo) {
  for (size_t at = aText.find(aFrom); !aFrom.empty() && at != std::string::npos; at = aText.find(aFrom, at + aTo.size()))
    aText.replace(at, aFrom.size(), aTo);
  return aText;
}

// Writes aContent (from its position to its end) to aTarget so that the target is never seen
// half-written: the bytes go to a temporary file in the same folder, and the temporary file is
// then renamed over the target. aPerms, when given, become the new file's. The disk is waited for
// once per bundle (ApplyScript), not per file: a wait per file costs more than the writes, while
// the system writes one file out as the next is made.
void WriteFileReplacing(const std::string& aTarget, TRVStream& aContent, const fs::perms* aPerms) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  const std::string temp = RVFiles::ExtractFilePath(aTarget) + ".rvpatch-" + suffix + ".tmp";
  try {
    {
      TRVFileStream file(temp, TRVFileMode::fmCreate);
      file.CopyFrom(aContent, kCopyBufferSize);
      file.FlushBuffer();
    }
    if (aPerms) fs::permissions(temp, *aPerms);
    std::error_code ec;
    fs::rename(temp, aTarget, ec);
    if (ec) throw ERVError("Cannot create file \"" + aTarget + "\". " + ec.message());
  } catch (const std::exception& e) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    // The temporary name means nothing to the user; the message names the file being written.
    throw ERVError(ReplaceAll(e.what(), temp, aTarget));
  }
}

// The permissions of an existing file, so that a rewritten file keeps them (an executable stays
// executable); nullopt for a file that does not exist yet.
std::optional<fs::perms> ExistingPerms(const std::string& aPath) {
  std::error_code ec;
  const fs::file_status status = fs::status(aPath, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  return status.permissions();
}

}  // namespace

bool IsIgnoredFile(const std::string& aFilename) {
  const std::string lower = RVText::AsciiLower(aFilename);
  return EndsWith(lower, ".mi") || EndsWith(lower, ".log.txt");
}

std::string ScriptPathToLocal(const std::string& aRootPath, const std::string& aScriptPath) {
  const auto refuse = [&aScriptPath]() -> void {
    throw ERVError("Path (" + aScriptPath + ") does not name a place inside the game folder");
  };
  // Both separators count: on disk a "/" inside a name would open a folder as well.
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    const size_t at = aScriptPath.find_first_of("\\/", start);
    segments.push_back(aScriptPath.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  const bool isFolder = segments.size() > 1 && segments.back().empty();
  if (isFolder) segments.pop_back();
  std::string relative;
  for (const std::string& segment : segments) {
    // An empty segment makes a path absolute or ambiguous; a colon names a drive or a stream.
    if (segment.empty() || segment == ".." || segment.find(':') != std::string::npos) refuse();
    if (!relative.empty()) relative += RVFiles::PathDelim;
    relative += segment;
  }
  if (isFolder) relative += RVFiles::PathDelim;

  const std::string local = aRootPath + relative;
  fs::path root;
  fs::path target;
  if (!ResolveLinks(fs::absolute(fs::path(aRootPath)), root) || !ResolveLinks(fs::absolute(fs::path(local)), target) ||
      !IsWithin(root, target))
    refuse();
  return local;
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
      ApplyScript(zip, script);
    }
    archive.reset();
    if (!StopRequested()) {
      fPatchStage = TRVPatchStage::psDone;
      SyncProgress("Done", 0);
      SyncDone();
    }
    fHDiffPatch.reset();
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
  for (const TRVPatchOperation& op : aScript) {
    // Every path that the application pass will touch must lie inside the game folder: the one
    // that the action works on, and FilenameTo, whose folder is made for every action.
    const bool isAdd = op.Act == TRVPatchAction::paAdd;
    const std::string path = ScriptPathToLocal(fRootPath, isAdd ? op.FilenameTo : op.FilenameFrom);
    if (!isAdd && !op.FilenameTo.empty()) ScriptPathToLocal(fRootPath, op.FilenameTo);

    switch (op.Act) {
      case TRVPatchAction::paAdd: {
        if (IsFolderPath(op.FilenameTo) || !RVFiles::FileExists(path)) break;
        const std::unique_ptr<TRVMemoryStream> entry = aZip.ReadEntry(BackslashToSlash(op.FilenameTo));
        if (!FileEqualsStream(path, *entry)) throw ERVError("Different file (" + op.FilenameTo + ") already exists");
        break;
      }
      case TRVPatchAction::paDelete: {
        if (IsFolderPath(op.FilenameFrom)) {
          if (!RVFiles::DirectoryExists(path)) break;
          for (const std::string& file : RVFiles::ListFiles(path)) {
            const std::string name = RVFiles::ExtractFileName(file);
            if (!IsIgnoredFile(name) && !aScript.ContainsFileDelete(op.FilenameFrom + name))
              throw ERVError("Folder that needs to be deleted (" + op.FilenameFrom + ") is not going to be empty");
          }
        } else if (RVFiles::FileExists(path) && GetFileHash(path) != op.FilenameFromHash) {
          throw ERVError("File that needs to be deleted (" + op.FilenameFrom + ") is different");
        }
        break;
      }
      case TRVPatchAction::paPatch: {
        if (op.FilenameFrom == kDiffLibrary) throw ERVError("Launcher DLL needs to be updated");
        if (GetFileHash(path) != op.FilenameFromHash)
          throw ERVError("File that needs to be patched (" + op.FilenameFrom + ") is different");
        break;
      }
    }
  }
}

void TRVPatcher::ApplyScript(TRVZipReader& aZip, TRVPatchScript& aScript) {
  fPatchStage = TRVPatchStage::psPatching;
  // One set of buffers for the whole pass: allocating them anew for every file costs more than
  // the patching itself.
  TRVMemoryStream entry, streamOld, streamNew;
  std::vector<std::string> written;
  const int count = aScript.Count();
  for (int i = 0; i < count; ++i) {
    const TRVPatchOperation& op = aScript[i];
    const float sub = static_cast<float>(i) / static_cast<float>(count);

    // The folder of FilenameTo, for every action; a folder that cannot be made shows up as the
    // error of the step that needs it.
    const std::string folder = ScriptFolderPart(op.FilenameTo);
    try {
      RVFiles::ForceDirectories(folder.empty() ? fRootPath : ScriptPathToLocal(fRootPath, folder));
    } catch (const ERVError&) {
    }

    switch (op.Act) {
      case TRVPatchAction::paAdd: {
        SyncProgress("Adding \"" + op.FilenameTo + "\"", sub);
        if (IsFolderPath(op.FilenameTo)) break;
        const std::string path = ScriptPathToLocal(fRootPath, op.FilenameTo);
        aZip.ReadEntry(BackslashToSlash(op.FilenameTo), entry);
        CheckWritable(path);
        const std::optional<fs::perms> perms = ExistingPerms(path);
        WriteFileReplacing(path, entry, perms ? &*perms : nullptr);
        written.push_back(path);
        break;
      }
      case TRVPatchAction::paDelete: {
        const std::string path = ScriptPathToLocal(fRootPath, op.FilenameFrom);
        if (IsFolderPath(op.FilenameFrom)) {
          if (RVFiles::DirectoryExists(path)) RVFiles::RemoveDir(path);
        } else if (RVFiles::FileExists(path)) {
          RVFiles::DeleteFile(path);
        }
        break;
      }
      case TRVPatchAction::paPatch: {
        SyncProgress("Patching \"" + op.FilenameFrom + "\"", sub);
        const std::string path = ScriptPathToLocal(fRootPath, op.FilenameFrom);
        if (!RVFiles::FileExists(path)) throw ERVError("File does not exist");
        aZip.ReadEntry(BackslashToSlash(op.FilenameTo), entry);
        streamOld.LoadFromFile(path);
        streamNew.SetSize(0);
        streamNew.Seek(0);
        fHDiffPatch->ApplyPatch(streamOld, entry, streamNew);
        const std::optional<fs::perms> perms = ExistingPerms(path);
        if (op.FilenameFrom == kLauncherExe) {
          // The running launcher keeps its file under the old name; the next start removes it.
          RVFiles::RenameFile(fRootPath + kLauncherExe, fRootPath + kLauncherOldExe);
        }
        CheckWritable(path);
        streamNew.Seek(0);
        WriteFileReplacing(path, streamNew, perms ? &*perms : nullptr);
        written.push_back(path);
        break;
      }
    }
  }
  // The bundle is applied once its files are on the disk.
  for (const std::string& path : written) RVFiles::SyncFile(path);
}
