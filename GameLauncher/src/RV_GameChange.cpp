/*
 * Carries one change of the game folder, an update, repair or installation, from download to
 * commit. A bundle's archive is fetched under a name derived from its address and size, new files
 * are written to a staging area, and the commit puts them into the game. The download state set
 * while fetching is used later: staging records the archive's name, cleanup decides whether to
 * keep it, and failure texts mention resuming. Staging must be begun after the download is known
 * and before anything is staged or committed. The kind of change selects the messages and how an
 * unfinished earlier change is handled.
 */
#include "RV_GameChange.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "RV_Bundles.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_InstalledFiles.h"
#include "RV_ServerAPI.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Utils.h"

const char* const TRVGameChange::LauncherExe = "Launcher.exe";

namespace {

// The advice texts start with a line break because they are appended to an error message. What
// goes inside a sentence and Stopped stands alone, so neither has one.
struct TTexts {
  const char* What;          // in "Not enough free disk space for the <what>"
  const char* FailAdvice;    // after any other failure
  const char* CommitAdvice;  // after a commit that stopped halfway: finished later, never undone
  const char* Resume;        // after a download that stopped with bytes to resume
  const char* Stopped;       // the end of a run stopped on request
};

const TTexts kUpdateTexts{
    "update", "\r\nPatch could not be applied automatically\r\nPlease download full game version",
    "\r\nThe update could not be finished\r\nIt is finished when the launcher starts again or on \"Update\"",
    "\r\n\"Update\" goes on where the download stopped", "Stopped. \"Update\" goes on where it stopped"};
const TTexts kRepairTexts{"repair", "\r\nThe game could not be repaired\r\nPlease download full game version",
                          "\r\nThe repair could not be finished\r\nIt is finished when the launcher starts again",
                          "\r\n\"Repair\" goes on where the download stopped",
                          // Parts fetched by ranges are not kept: the next repair compares the files again.
                          "Stopped. \"Repair\" takes it up again"};
const TTexts kInstallTexts{"installation", "\r\nThe game could not be installed",
                           "\r\nThe installation could not be finished\r\nIt is finished when the launcher starts again",
                           "\r\n\"Install\" goes on where the download stopped",
                           "Stopped. \"Install\" goes on where it stopped"};

// The update case leaves the switch and shares the final return, so a value outside the
// enumeration gets the update texts too.
const TTexts& TextsOf(TRVGameChange::TKind aKind) {
  switch (aKind) {
    case TRVGameChange::TKind::gcRepair: return kRepairTexts;
    case TRVGameChange::TKind::gcInstall: return kInstallTexts;
    case TRVGameChange::TKind::gcUpdate: break;
  }
  return kUpdateTexts;
}

}  // namespace

std::string TRVGameChange::DownloadPath(const std::string& aRootPath, const TRVBundle& aBundle) {
  // The size is part of the key, so a bundle republished at the same address with another size
  // gets a new name and never continues the old partial file. The line break keeps the parts
  // apart: without it, "a1" with size 2 and "a" with size 12 would give the same key.
  const std::string key = aBundle.Url2 + "\n" + std::to_string(aBundle.Size);
  return RVDownloadsFolder(aRootPath) + RVCrypto::Sha256Hex(key).substr(0, 32) + ".zip";
}

// The stop flag is held by reference, so a stop requested during a run is seen at once. The flag
// and the server object must outlive this object.
TRVGameChange::TRVGameChange(std::string aRootPath, TKind aKind, TRVServerAPI& aServerAPI, const std::atomic<bool>& aStop)
    : fRootPath(std::move(aRootPath)), fKind(aKind), fServerAPI(aServerAPI), fStop(aStop) {}

TRVGameChange::~TRVGameChange() = default;

std::vector<std::string> TRVGameChange::FinishInterruptedUpdate() {
  // An update has no full build to fall back on, so its failure goes straight to the caller.
  if (fKind == TKind::gcUpdate) return RVFinishInterruptedUpdate(fRootPath, false);
  try {
    return RVFinishInterruptedUpdate(fRootPath, false);
  } catch (const ERVError& e) {
    // A journal that cannot be carried out would block every change: the repair puts the whole
    // game right instead, and the journal is kept for whoever looks into what went wrong.
    const std::string aside = RVSetJournalAside(fRootPath);
    std::vector<std::string> lines = {std::string("The interrupted update could not be finished: ") + e.what()};
    if (!aside.empty())
      lines.push_back("Its journal was set aside as \"" + RVFiles::ExtractRelativePath(fRootPath, aside) +
                      "\"; the repair rebuilds the game from the full build");
    // With the journal aside, a second pass handles what is left. It runs outside the try block,
    // so a failure here reaches the caller.
    for (const std::string& line : RVFinishInterruptedUpdate(fRootPath, false)) lines.push_back(line);
    return lines;
  }
}

namespace {
// What aBytes take with the margin for the file system's own needs.
int64_t WithMargin(int64_t aBytes) { return aBytes + std::max<int64_t>(int64_t(16) << 20, aBytes / 20); }
}  // namespace

bool TRVGameChange::HasFreeSpace(int64_t aBytes) const {
  const int64_t available = RVFiles::FreeDiskSpace(fRootPath);
  // A negative result means that the free space is not known, and that does not block the change.
  // CheckFreeSpace follows the same rule, so the two agree.
  return available < 0 || available >= WithMargin(aBytes);
}

void TRVGameChange::CheckFreeSpace(int64_t aBytes) const {
  const int64_t needed = WithMargin(aBytes);
  const int64_t available = RVFiles::FreeDiskSpace(fRootPath);
  if (available >= 0 && available < needed)
    throw ERVError(std::string("Not enough free disk space for the ") + TextsOf(fKind).What + ": " +
                   ByteSizeToText(needed) + " needed, " + ByteSizeToText(available) + " available");
}

std::string TRVGameChange::Download(const TRVBundle& aBundle, int64_t aLaterBytes,
                                    const std::function<void(int64_t)>& aOnBytes,
                                    const std::function<void(const std::string&)>& aOnLine) {
  fDownload = DownloadPath(fRootPath, aBundle);
  fDownloadChecked = false;
  fDownloadCut = false;
  const std::string partial = fDownload + ".part";
  // Room for what is still to arrive and for what the change will write after it, before the
  // first byte: a download that cannot be used is not made.
  int64_t arrived = 0;
  // A finished file of the right size counts in full, otherwise the partial file counts, limited
  // to the bundle's size. With a bundle of 1000 MiB, 400 MiB arrived and 200 MiB to write later,
  // 800 MiB are checked, 840 MiB with the margin.
  if (RVFiles::FileSize(fDownload) == aBundle.Size)
    arrived = aBundle.Size;
  else if (RVFiles::FileExists(partial))
    arrived = std::clamp<int64_t>(RVFiles::FileSize(partial), 0, aBundle.Size);
  CheckFreeSpace(aBundle.Size - arrived + aLaterBytes);
  try {
    RVFiles::ForceDirectories(RVDownloadsFolder(fRootPath));
    const std::vector<TRVServerAPI::TSource> sources = fServerAPI.DownloadSources(aBundle.Url2);
    // The loop has no end condition: it ends with the break after a good download, or with a throw
    // on a stop or at the last source. The list must therefore hold at least one source.
    for (size_t i = 0;; ++i) {
      const TRVServerAPI::TSource& source = sources[i];
      // Reset for each source, so that after a failure the flag describes the last attempt only.
      fDownloadCut = false;
      try {
        TRVDownloadResult result;
        try {
          result = fServerAPI.FileGet(aBundle.Url2, fDownload, aBundle.Size, aOnBytes, &fStop,
                                      source.Url == aBundle.Url2 ? std::string() : source.Url);
        } catch (const std::exception&) {
          fDownloadCut = RVFiles::FileSize(partial) > 0;
          throw;
        }
        // Before the archive is opened: what arrived must be what the file list announced. An
        // archive that is not is never taken again, whichever server sent it.
        try {
          aBundle.CheckDownload(result.Size, result.Sha256);
        } catch (const ERVError&) {
          RVFiles::DeleteFile(fDownload);
          throw;
        }
        break;
      } catch (const std::exception& e) {
        // A stop is not the server's fault, so the source is not marked as failed and no other one
        // is tried.
        if (fStop) throw;
        fServerAPI.SourceFailed(source);
        if (i + 1 == sources.size()) throw;
        if (aOnLine)
          aOnLine(TRVServerAPI::SwitchLine(source, e.what(), sources[i + 1]));
      }
    }
    // Without a listed SHA-256 only weaker checks were possible, so the archive does not count as
    // checked and DropUncheckedDownload will not keep it.
    fDownloadChecked = !aBundle.Sha256.empty();
  } catch (const std::exception& e) {
    // On a stop the original exception goes on unwrapped, without the text of a failed download.
    if (fStop) throw;
    throw ERVError("Failed to download \"" + aBundle.Name + "\" - " + e.what());
  }
  return fDownload;
}

// Moves the archive and its state here. The other object is cleared explicitly because a
// moved-from string may still hold text, and its cleanup could then delete the file that is now
// used here.
void TRVGameChange::TakeDownload(TRVGameChange& aOther) {
  fDownload = std::move(aOther.fDownload);
  fDownloadChecked = aOther.fDownloadChecked;
  fDownloadCut = aOther.fDownloadCut;
  aOther.fDownload.clear();
  aOther.fDownloadChecked = false;
  aOther.fDownloadCut = false;
}

void TRVGameChange::DropDownload() {
  if (!fDownload.empty()) RVFiles::DeleteFile(fDownload);
  fDownload.clear();
  fDownloadChecked = false;
}

void TRVGameChange::DropUncheckedDownload() {
  // A checked archive stays for another try, and after a stop even an unchecked one stays.
  if (!fDownload.empty() && !fDownloadChecked && !fStop) RVFiles::DeleteFile(fDownload);
  RVRemoveEmptyDownloads(fRootPath);
}

void TRVGameChange::BeginStaging(const std::string& aName) {
  // The old staging is destroyed before the new one is created; assignment alone would let both
  // exist on the same folder for a moment.
  fStaging.reset();
  fStaging = std::make_unique<TRVStaging>(fRootPath, aName);
  // The journal names the download that the change is made from (a server bundle's archive).
  if (!fDownload.empty()) fStaging->SetDownload(RVFiles::ChangeFileExtToEmpty(RVFiles::ExtractFileName(fDownload)));
}

void TRVGameChange::StageRecord(const std::vector<std::string>& aPaths) {
  const std::string text = RVInstalledFiles::Text(aPaths);
  TRVStaging::TContent made;
  const std::string staged = Stage(fRootPath + RVInstalledFiles::FileName, -1, [&](TRVStream& aTo) {
    aTo.Write(text.data(), text.size());
  }, made);
  // A folder with the record's name would be in the way of the file, so it is moved aside before
  // the move in.
  if (RVFiles::DirectoryExists(fRootPath + RVInstalledFiles::FileName)) fStaging->MoveAside(RVInstalledFiles::FileName);
  fStaging->MoveIn(staged, RVInstalledFiles::FileName, made);
}

namespace {
// The largest manifest read (about 400,000 files with paths of usual length).
constexpr int64_t kMaxManifestSize = int64_t(64) << 20;

// The script paths of the files that a full build's manifest lists. A build that keeps everything
// inside one top folder is the game from inside it, as the repair reads it.
std::vector<std::string> ManifestScriptPaths(const std::string& aText) {
  const nlohmann::json manifest = nlohmann::json::parse(aText);
  if (!manifest.is_object() || manifest.value("version", 0) != 1 || !manifest.contains("files") ||
      !manifest["files"].is_array())
    throw ERVError("it is not a manifest of a form that this launcher reads");
  std::vector<std::string> names;
  for (const nlohmann::json& file : manifest["files"]) names.push_back(file.at("path").get<std::string>());
  // Folders count as well as files when looking for the common top: one listed folder outside it
  // means that nothing is stripped.
  std::vector<std::string> all = names;
  if (manifest.contains("folders"))
    for (const nlohmann::json& folder : manifest["folders"]) all.push_back(folder.get<std::string>());
  std::string top;
  bool oneTop = true;
  for (const std::string& name : all) {
    const size_t slash = name.find('/');
    const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    // A name without a slash lies at the root and rules out a common top, as does a second top
    // folder. "Game/data/a.txt" and "Game/b.txt" become "data\a.txt" and "b.txt"; with "c.txt"
    // added, all keep their full paths.
    if (folder.empty() || (!top.empty() && folder != top)) oneTop = false;
    top = folder;
  }
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    std::string path = oneTop ? name.substr(top.size()) : name;
    std::replace(path.begin(), path.end(), '/', '\\');
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}
}  // namespace

// The local record comes first and needs no download. No value means that the installed files are
// unknown, which differs from an empty list.
std::optional<std::vector<std::string>> TRVGameChange::InstalledFiles(
    const TRVBundle::TManifest& aInstalledManifest, const std::function<void(const std::string&)>& aOnLine) {
  if (std::optional<std::vector<std::string>> record = RVInstalledFiles::Read(fRootPath)) return record;
  if (aInstalledManifest.Url.empty()) return std::nullopt;
  const std::string path =
      RVDownloadsFolder(fRootPath) + RVCrypto::Sha256Hex(aInstalledManifest.Url).substr(0, 32) + ".installed.files.json";
  try {
    // The size is checked before the download, so an oversized manifest is neither fetched nor
    // read into memory.
    if (aInstalledManifest.Size < 1 || aInstalledManifest.Size > kMaxManifestSize)
      throw ERVError("its listed size is " + std::to_string(aInstalledManifest.Size) + " bytes");
    RVFiles::ForceDirectories(RVDownloadsFolder(fRootPath));
    RVFiles::DeleteFile(path);
    const TRVDownloadResult result = fServerAPI.FileGet(aInstalledManifest.Url, path, aInstalledManifest.Size, nullptr, &fStop);
    if (result.Sha256 != RVText::AsciiLower(aInstalledManifest.Sha256)) throw ERVError("its SHA-256 differs from the file list's");
    std::vector<std::string> paths = ManifestScriptPaths(RVFiles::ReadAllBytes(path));
    RVFiles::DeleteFile(path);
    return paths;
  } catch (const std::exception& e) {
    RVFiles::DeleteFile(path);
    // A stop is thrown on, so that the caller does not take it for an unknown list and carry on.
    if (fStop) throw;
    if (aOnLine) aOnLine("The manifest of the installed revision \"" + aInstalledManifest.Name + "\" could not be read - " + e.what());
    return std::nullopt;
  }
}

std::string TRVGameChange::Stage(const std::string& aTarget, int aPermissions,
                                 const std::function<void(TRVStream&)>& aProduce, TRVStaging::TContent& aContent) {
  const std::string staged = fStaging->NewFilePath();
  try {
    aContent = TRVStaging::WriteStagedFile(staged, aProduce);
  } catch (const std::exception& e) {
    std::string message = e.what();
    // The user should read the game file's name, not that of the staged copy. The search goes on
    // behind the inserted text, so a target that contains the staged path cannot make the loop
    // endless.
    for (size_t at = message.find(staged); at != std::string::npos; at = message.find(staged, at + aTarget.size()))
      message.replace(at, staged.size(), aTarget);
    throw ERVError(message);
  }
  fStaging->SetPermissions(staged, aPermissions);
  return staged;
}

void TRVGameChange::Commit() {
  fCommitLines.clear();
  try {
    fStaging->Commit();
  } catch (const ERVMixedGameError&) {
    throw;
  } catch (const std::exception& e) {
    // A pending commit is finished later, so it gets its own error type, from which FailureText
    // picks the matching advice. Other failures pass unchanged.
    if (fStaging->CommitPending()) throw ERVCommitError(e.what());
    throw;
  }
  // The lines must be taken before the staging is destroyed. After a failure the staging is kept.
  fCommitLines = fStaging->CommitLines();
  fStaging.reset();
}

std::string TRVGameChange::FailureText(const std::exception& aError) const {
  if (dynamic_cast<const ERVCommitError*>(&aError)) return aError.what() + std::string(TextsOf(fKind).CommitAdvice);
  return FailureText(aError.what());
}

std::string TRVGameChange::StoppedText() const { return TextsOf(fKind).Stopped; }

std::string TRVGameChange::FailureText(const std::string& aMessage) const {
  std::string text = aMessage + TextsOf(fKind).FailAdvice;
  // The resume hint follows the general advice and appears only if the last download attempt left
  // bytes in its partial file.
  if (fDownloadCut) text += TextsOf(fKind).Resume;
  return text;
}
