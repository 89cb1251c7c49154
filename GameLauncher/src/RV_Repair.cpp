#include "RV_Repair.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "RV_Assert.h"
#include "RV_Crypto.h"
#include "RV_DownloadMeter.h"
#include "RV_Files.h"
#include "RV_GameChange.h"
#include "RV_GamePaths.h"
#include "RV_InstalledFiles.h"
#include "RV_ListSignature.h"
#include "RV_PatchScript.h"
#include "RV_ServerAPI.h"
#include "RV_Staging.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Utils.h"
#include "RV_Zip.h"

const char* const TRVRepair::FailAdvice = "\r\nThe game could not be repaired\r\nPlease download full game version";
const char* const TRVRepair::NoRecordPrefix = "No record of the game's installed files: ";

namespace {

constexpr size_t kBufferSize = size_t(1) << 20;
// Entries closer than this are fetched in one request, the bytes between them included.
constexpr int64_t kMergeGap = int64_t(64) << 10;
constexpr uint16_t kEncryptedFlag = 0x0001;

// Where each step starts in the bar; a step ends where the next one starts. Fetching by ranges
// and checking the game take most of the bar, or else the download of the whole build, so that
// the bar never moves back.
struct TSteps {
  float Directory, Check, Fetch, Stage;
};
constexpr TSteps kRangeSteps{0.0f, 0.05f, 0.4f, 0.9f};
constexpr TSteps kWholeBuildSteps{0.0f, 0.6f, 0.85f, 0.9f};
const TSteps& StepsOf(const TRVRepair::TFigures& aFigures) {
  return aFigures.WholeBuild ? kWholeBuildSteps : kRangeSteps;
}

// "1234567" -> "1,234,567".
std::string CountText(int64_t aCount) {
  const std::string digits = std::to_string(aCount);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') text += ',';
    text += digits[i];
  }
  return text;
}

// The CRC-32 of a file, read through one buffer.
uint32_t FileCrc32(const std::string& aPath, std::vector<uint8_t>& aBuffer) {
  TRVFileStream file(aPath, TRVFileMode::fmOpenRead);
  TRVCrc32 crc;
  for (;;) {
    const size_t n = file.Read(aBuffer.data(), aBuffer.size());
    if (n == 0) break;
    crc.Update(aBuffer.data(), n);
  }
  return crc.Value();
}

const char* const kBuildEndsEarly = "The full build ends early";

bool IsSha256Hex(const std::string& aText) {
  return aText.size() == 64 &&
         std::all_of(aText.begin(), aText.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A progress line at every tenth of a step, not at every byte.
class TTenths {
public:
  bool Passed(int64_t aDone, int64_t aWhole) {
    const int tenth = aWhole > 0 ? static_cast<int>(aDone * 10 / aWhole) : 10;
    if (tenth <= fLast) return false;
    fLast = tenth;
    return true;
  }

private:
  int fLast = 0;
};

}  // namespace

// The full build as far as it was fetched: the parts lie one after another in a file in the
// downloads folder, and reads are served from there at the build's own offsets. A read of a part
// that was not fetched fails.
class TRVFetchedArchive : public TRVStream {
public:
  TRVFetchedArchive(std::string aCachePath, int64_t aSize)
      : fCachePath(std::move(aCachePath)), fSize(aSize), fWriter(fCachePath, TRVFileMode::fmCreate) {}

  int64_t Size() const override { return fSize; }
  int64_t Position() const override { return fPosition; }
  void Seek(int64_t aPosition) override { fPosition = aPosition; }
  size_t Read(void* aBuffer, size_t aCount) override {
    if (fPosition >= fSize || aCount == 0) return 0;
    // The part that holds the position: parts may overlap (an entry inside the build's end, which
    // came with the directory), so the nearest start is not always it.
    auto part = fParts.upper_bound(fPosition);
    for (;;) {
      if (part == fParts.begin()) NotFetched();
      --part;
      if (fPosition - part->first < part->second.Length) break;
    }
    const int64_t into = fPosition - part->first;
    if (!fReader) fReader = std::make_unique<TRVFileStream>(fCachePath, TRVFileMode::fmOpenRead);
    fReader->Seek(part->second.CacheOffset + into);
    const size_t n = fReader->Read(aBuffer, static_cast<size_t>(std::min<int64_t>(
                                                  static_cast<int64_t>(aCount), part->second.Length - into)));
    fPosition += static_cast<int64_t>(n);
    return n;
  }
  void Write(const void*, size_t) override { throw ERVError("The full build cannot be written"); }

  // The sink for the part at aOffset that is being fetched; EndPart makes it readable.
  TRVServerAPI::TByteSink BeginPart() {
    fPartStart = fCacheSize;
    return [this](const void* aData, size_t aCount) {
      fWriter.Write(aData, aCount);
      fCacheSize += static_cast<int64_t>(aCount);
    };
  }
  void EndPart(int64_t aOffset, int64_t aCount) {
    RV_ASSERT(fCacheSize - fPartStart == aCount);
    fWriter.FlushBuffer();
    fParts[aOffset] = {fPartStart, aCount};
  }

private:
  [[noreturn]] void NotFetched() const {
    throw ERVError("Byte " + std::to_string(fPosition) + " of the full build was not fetched");
  }
  struct TPart {
    int64_t CacheOffset = 0;
    int64_t Length = 0;
  };
  std::string fCachePath;
  int64_t fSize = 0;
  int64_t fPosition = 0;
  TRVFileStream fWriter;
  std::unique_ptr<TRVFileStream> fReader;
  std::map<int64_t, TPart> fParts;  // by offset in the build
  int64_t fCacheSize = 0;
  int64_t fPartStart = 0;
};

// What the build's manifest says of its entries, by their names in the archive.
struct TRVRepair::TManifest {
  struct TFile {
    int64_t Size = 0;
    std::string Sha256;
    int64_t Crc32 = -1;  // -1: the manifest gives none
  };
  std::map<std::string, TFile> Files;
  std::set<std::string> Folders;
};

// One entry of the build that the game lacks or has otherwise.
struct TRVRepair::TItem {
  const TRVZipDirEntry* Entry = nullptr;
  std::string EntryName;   // in the archive
  std::string ScriptPath;  // "\" separated, a folder ends with "\"
  std::string Local;
  bool FolderInTheWay = false;  // a folder stands where the build's file goes: it is moved aside
};

TRVRepair::TRVRepair(std::string aRootPath, TRVServerAPI& aServerAPI, TRVBundle aBuild, TRVProgressProc aOnProgress,
                     TRVProc aOnDone, TRVTextProc aOnFail, bool aByRanges, bool aInstall,
                     TRVBundle::TManifest aInstalledManifest)
    : TRVRepair(std::move(aRootPath), aServerAPI, std::move(aBuild), std::move(aOnProgress),
                RVOutcomeToCallbacks(std::move(aOnDone), std::move(aOnFail)), aByRanges, aInstall,
                std::move(aInstalledManifest)) {}

TRVRepair::TRVRepair(std::string aRootPath, TRVServerAPI& aServerAPI, TRVBundle aBuild, TRVProgressProc aOnProgress,
                     TRVOutcomeProc aOnOutcome, bool aByRanges, bool aInstall, TRVBundle::TManifest aInstalledManifest)
    : TRVGameRun("TRVRepair", std::move(aRootPath), aServerAPI,
                 aInstall ? TRVGameChange::TKind::gcInstall : TRVGameChange::TKind::gcRepair, std::move(aOnOutcome)),
      fBuild(std::move(aBuild)),
      fOnProgress(std::move(aOnProgress)),
      fInstalledManifest(std::move(aInstalledManifest)),
      fByRanges(aByRanges && !aInstall),
      fInstall(aInstall) {
  RV_ASSERT(fBuild.Version.VersionFrom == 0 && fBuild.Location == TRVBundleLocation::blServer);
  // The same name as an update's download of this build, so that either resumes the other's.
  fDownloadPath = TRVGameChange::DownloadPath(RootPath(), fBuild);
  fCachePath = RVFiles::ChangeFileExtToEmpty(fDownloadPath) + ".parts";
  fManifestPath = RVFiles::ChangeFileExtToEmpty(fDownloadPath) + ".files.json";
  Start();
}

TRVRepair::~TRVRepair() {
  DropReports();
  TerminateAndWait();
}

void TRVRepair::Progress(const std::string& aText, float aFraction) {
  QueueReport([onProgress = fOnProgress, aText, aFraction] {
    if (onProgress) onProgress(aText, aFraction);
  });
}

bool TRVRepair::RunUnits() {
  Progress((fInstall ? "Installing \"" : "Repairing the game from \"") + fBuild.Name + "\" ..", kRangeSteps.Directory);
  RVFiles::ForceDirectories(RVDownloadsFolder(RootPath()));
  std::vector<TRVZipDirEntry> entries;
  // With a manifest every file fetched is checked by its SHA-256: ranges are safe under a
  // signed list too.
  if (fBuild.HasManifest() && !fInstall) ReadManifest();
  if (StopRequested()) return false;
  if (!(fByRanges || fManifest) || !ReadDirectoryByRanges(entries)) ReadDirectoryFromDownload(entries);
  if (StopRequested()) return false;
  if (fManifest) CheckDirectoryAgainstManifest(entries);

  std::vector<std::string> buildPaths;
  const std::vector<TItem> items = Plan(entries, buildPaths);
  if (StopRequested()) return false;
  // Every game file that the commit will replace must be free to change, before anything is
  // fetched: one that another program holds ends the run with the game untouched.
  for (const TItem& item : items)
    if (RVFiles::FileExists(item.Local)) TRVGameChange::CheckWritable(item.Local, "Cannot create");
  // What the installed revision put into the folder and the build does not hold goes in the
  // same commit: the game ends as the patches to the build would leave it.
  std::optional<std::vector<std::string>> installed = RVInstalledFiles::Read(RootPath());
  // A repair of the installed revision: its manifest is the build's own, whose files are known.
  if (!installed && !fInstalledManifest.Url.empty() && fInstalledManifest.Url == fBuild.Manifest.Url) installed = fBuildFiles;
  if (!installed) installed = Change().InstalledFiles(fInstalledManifest, [&](const std::string& aLine) { Progress(aLine, 1); });
  if (StopRequested()) return false;
  const std::vector<std::string> deletions = installed ? Deletions(*installed, buildPaths) : std::vector<std::string>();
  const std::optional<std::vector<std::string>> record = RVInstalledFiles::Read(RootPath());
  const bool writeRecord = !record || *record != RVInstalledFiles::Parse(RVInstalledFiles::Text(fBuildFiles));
  if (items.empty()) Progress("The game matches \"" + fBuild.Name + "\": nothing to fetch", 1);
  if (!items.empty() || !deletions.empty() || writeRecord) {
    if (!items.empty()) Fetch(items);
    if (StopRequested() || !StageAndCommit(items, deletions, writeRecord)) return false;
    for (const std::string& line : Change().CommitLines()) Progress(line, 1);
    if (!deletions.empty()) Progress(DeletedLine(deletions), 1);
  }
  ListLeftAlone(buildPaths, installed.has_value() || fInstall);
  Progress("Done", 1);
  return true;
}

// The parts fetched by ranges and the manifest are of no use to a later run: the next repair
// compares the files again. A whole build's download stays as the run's end decides (RV_GameRun).
void TRVRepair::EndUnits(TRVRunEnd) {
  fArchive.reset();
  fFetched = nullptr;
  RVFiles::DeleteFile(fCachePath);
  RVFiles::DeleteFile(fManifestPath);
}

void TRVRepair::ReadManifest() {
  const TRVBundle::TManifest& listed = fBuild.Manifest;
  try {
    if (listed.Size > MaxManifestSize) throw ERVError("it is larger than " + ByteSizeToText(MaxManifestSize));
    // A file of the listed size would count as fetched: one left by an earlier run goes first.
    RVFiles::DeleteFile(fManifestPath);
    // From the mirrors as the archives are, and waited for while the server is busy.
    TRVDownloadResult result;
    ServerAPI().WithSources(
        listed.Url, &StopFlag(), [this](const std::string& aLine) { Progress(aLine, 0); },
        [&](const TRVServerAPI::TSource& aSource) {
          result = ServerAPI().FileGet(listed.Url, fManifestPath, listed.Size, nullptr, &StopFlag(),
                                      aSource.Url == listed.Url ? std::string() : aSource.Url);
        });
    ++fFigures.Requests;
    fFigures.ManifestBytes = listed.Size - result.ResumedFrom;
    fFigures.BytesFetched += fFigures.ManifestBytes;
    if (result.Sha256 != RVText::AsciiLower(listed.Sha256)) throw ERVError("its SHA-256 differs from the file list's");
    const nlohmann::json manifest = nlohmann::json::parse(RVFiles::ReadAllBytes(fManifestPath));
    if (!manifest.is_object() || manifest.value("version", 0) != 1 || !manifest.contains("files") ||
        !manifest["files"].is_array())
      throw ERVError("it is not a manifest of a form that this launcher reads");
    auto read = std::make_unique<TManifest>();
    for (const nlohmann::json& file : manifest["files"]) {
      TManifest::TFile entry{file.at("size").get<int64_t>(), file.at("sha256").get<std::string>(),
                             file.contains("crc32") ? file["crc32"].get<int64_t>() : -1};
      if (entry.Size < 0 || !IsSha256Hex(entry.Sha256)) throw ERVError("it lists a file without a size or SHA-256");
      if (!read->Files.emplace(file.at("path").get<std::string>(), std::move(entry)).second)
        throw ERVError("it lists a file twice");
    }
    if (manifest.contains("folders"))
      for (const nlohmann::json& folder : manifest["folders"]) read->Folders.insert(folder.get<std::string>());
    fManifest = std::move(read);
  } catch (const std::exception& e) {
    if (StopRequested()) throw;
    throw ERVServerError("Failed to fetch the manifest of \"" + fBuild.Name + "\" - " + e.what());
  }
}

void TRVRepair::CheckDirectoryAgainstManifest(const std::vector<TRVZipDirEntry>& aEntries) const {
  // The directory is not signed: it may only say where the listed entries lie.
  size_t listed = 0;
  for (const TRVZipDirEntry& entry : aEntries) {
    bool known;
    if (entry.IsFolder()) {
      known = fManifest->Folders.count(entry.Name) > 0;
    } else {
      const auto file = fManifest->Files.find(entry.Name);
      known = file != fManifest->Files.end() && file->second.Size == entry.Size &&
              (file->second.Crc32 < 0 || file->second.Crc32 == entry.Crc32);
    }
    if (!known)
      throw ERVError("The directory of \"" + fBuild.Name + "\" differs from its manifest at \"" + entry.Name + "\"");
    ++listed;
  }
  if (listed != fManifest->Files.size() + fManifest->Folders.size())
    throw ERVError("The directory of \"" + fBuild.Name + "\" lacks entries of its manifest");
}

bool TRVRepair::FetchPart(int64_t aOffset, int64_t aCount, const std::function<void(int64_t)>& aOnBytes) {
  TRVServerAPI::TByteSink write = fFetched->BeginPart();
  int64_t received = 0;
  const TRVServerAPI::TRangeResult result = ServerAPI().FileGetRange(
      fBuild.Url2, aOffset, aCount, fBuild.Size,
      [&](const void* aData, size_t aBytes) {
        write(aData, aBytes);
        received += static_cast<int64_t>(aBytes);
        if (aOnBytes) aOnBytes(received);
      },
      &StopFlag(), &fRangeSession,
      [this](const std::string& aLine) { Progress(aLine, fValidator.empty() ? StepsOf(fFigures).Directory : StepsOf(fFigures).Fetch); });
  ++fFigures.Requests;
  // The directory's ranges come first; the entries' ones after it.
  for (const std::string& line : result.Switches)
    Progress(line, fValidator.empty() ? StepsOf(fFigures).Directory : StepsOf(fFigures).Fetch);
  if (!result.Served) return false;
  fFigures.BytesFetched += aCount;
  if (fValidator.empty())
    fValidator = result.Validator;
  else if (result.Validator != fValidator)
    throw ERVError("The full build \"" + fBuild.Name + "\" changed on the server during the repair");
  fFetched->EndPart(aOffset, aCount);
  return true;
}

bool TRVRepair::ReadDirectoryByRanges(std::vector<TRVZipDirEntry>& aEntries) {
  auto fetched = std::make_unique<TRVFetchedArchive>(fCachePath, fBuild.Size);
  fFetched = fetched.get();
  fArchive = std::move(fetched);
  const int64_t tailCount = std::min(fBuild.Size, RVZipDirectory::TailSize);
  const int64_t tailOffset = fBuild.Size - tailCount;
  try {
    if (!FetchPart(tailOffset, tailCount)) {
      fArchive.reset();
      fFetched = nullptr;
      return false;
    }
    const TRVZipEnd end = RVZipDirectory::ReadEnd(fArchive->ReadAt(tailOffset, tailCount, kBuildEndsEarly), tailOffset, fBuild.Size);
    if (end.DirectoryOffset < tailOffset && !FetchPart(end.DirectoryOffset, tailOffset - end.DirectoryOffset))
      throw ERVError("the server stopped serving parts of the file");
    fFetchedFrom = std::min(tailOffset, end.DirectoryOffset);
    aEntries = RVZipDirectory::ReadDirectory(fArchive->ReadAt(end.DirectoryOffset, end.DirectorySize, kBuildEndsEarly), end);
    fFigures.DirectoryBytes = fFigures.BytesFetched - fFigures.ManifestBytes;
  } catch (const std::exception& e) {
    if (StopRequested()) throw;
    throw ERVServerError("Failed to read the directory of \"" + fBuild.Name + "\" - " + e.what());
  }
  return true;
}

void TRVRepair::ReadDirectoryFromDownload(std::vector<TRVZipDirEntry>& aEntries) {
  // No ranges: the whole build, resumable, checked against the file list like an update's.
  fFigures.WholeBuild = true;
  const TSteps& steps = StepsOf(fFigures);
  Progress(fInstall                ? "Downloading \"" + fBuild.Name + "\" .."
           : fByRanges || fManifest ? "The server sends only whole files: downloading \"" + fBuild.Name + "\" .."
                                    : "Downloading \"" + fBuild.Name + "\" whole, to check it against the signed file list ..",
           steps.Directory);
  // One line that counts up; the window keeps a tenth of them in the run log.
  TRVDownloadMeter meter(fBuild.Name, fBuild.Size);
  int64_t resumedFrom = -1;
  Change().Download(fBuild, 0, [&](int64_t aBytes) {
    if (resumedFrom < 0) resumedFrom = aBytes;
    Progress(meter.Update(aBytes, TRVDownloadMeter::TClock::now()),
             steps.Directory + (steps.Check - steps.Directory) *
                                   static_cast<float>(static_cast<double>(aBytes) / fBuild.Size));
  }, [&](const std::string& aLine) { Progress(aLine, steps.Directory); });
  ++fFigures.Requests;
  fFigures.BytesFetched += fBuild.Size - std::max<int64_t>(resumedFrom, 0);
  try {
    fArchive = std::make_unique<TRVFileStream>(fDownloadPath, TRVFileMode::fmOpenRead);
    const int64_t tailCount = std::min(fBuild.Size, RVZipDirectory::TailSize);
    const int64_t tailOffset = fBuild.Size - tailCount;
    const TRVZipEnd end = RVZipDirectory::ReadEnd(fArchive->ReadAt(tailOffset, tailCount, kBuildEndsEarly), tailOffset, fBuild.Size);
    aEntries = RVZipDirectory::ReadDirectory(fArchive->ReadAt(end.DirectoryOffset, end.DirectorySize, kBuildEndsEarly), end);
  } catch (const std::exception& e) {
    if (StopRequested()) throw;
    throw ERVServerError("Failed to download \"" + fBuild.Name + "\" - " + e.what());
  }
}

std::vector<TRVRepair::TItem> TRVRepair::Plan(const std::vector<TRVZipDirEntry>& aEntries,
                                              std::vector<std::string>& aBuildPaths) {
  const TSteps& steps = StepsOf(fFigures);
  // A build that keeps everything inside one top folder is the game from inside it, as the
  // patchmaker reads it.
  std::set<std::string> topFolders;
  bool topFiles = false;
  for (const TRVZipDirEntry& entry : aEntries) {
    const size_t slash = entry.Name.find('/');
    if (slash == std::string::npos)
      topFiles = true;
    else
      topFolders.insert(entry.Name.substr(0, slash + 1));
  }
  const std::string prefix = !topFiles && topFolders.size() == 1 ? *topFolders.begin() : std::string();

  std::vector<TItem> items;
  std::set<std::string> seen;
  int files = 0;
  for (const TRVZipDirEntry& entry : aEntries)
    if (!entry.IsFolder()) ++files;
  Progress("Checking " + CountText(files) + " files ..", steps.Check);
  std::vector<uint8_t> buffer(kBufferSize);
  TTenths tenths;
  int checked = 0;
  for (const TRVZipDirEntry& entry : aEntries) {
    if (StopRequested()) break;
    const std::string name = entry.Name.substr(prefix.size());
    if (name.empty()) continue;  // the top folder itself
    std::string scriptPath = name;
    std::replace(scriptPath.begin(), scriptPath.end(), '/', '\\');
    // The same rules as for a patch's paths: nothing outside the game folder or in the staging.
    const std::string local = ScriptPathToLocal(RootPath(), scriptPath);
    if (!seen.insert(RVText::AsciiLower(local)).second)
      throw ERVError("Path (" + scriptPath + ") is listed more than once in the full build");
    aBuildPaths.push_back(local);
    TItem item{&entry, entry.Name, scriptPath, local};
    if (entry.IsFolder()) {
      fBuildFolders.push_back(scriptPath);
      if (RVFiles::FileExists(local)) throw ERVError("Folder (" + scriptPath + ") of the build is a file in the game");
      if (!RVFiles::DirectoryExists(local)) items.push_back(std::move(item));
      continue;
    }
    if (entry.Flags & kEncryptedFlag) throw ERVError("Entry (" + entry.Name + ") of the full build is encrypted");
    fBuildFiles.push_back(scriptPath);
    // A folder where the build's file goes (a tool's, a player's) is moved aside, never deleted.
    if (RVFiles::DirectoryExists(local)) {
      item.FolderInTheWay = true;
      items.push_back(std::move(item));
      ++checked;
      continue;
    }
    // The game's own files are compared by size and CRC-32, which finds damage and is several
    // times faster than SHA-256 on processors without SHA instructions; with a manifest it is the
    // CRC-32 that the manifest vouches for (the directory must agree). What is fetched is held to
    // the SHA-256. A manifest that gives no CRC-32 has the game's files compared by SHA-256.
    bool same = RVFiles::FileExists(local) && RVFiles::FileSize(local) == entry.Size;
    if (same && fManifest && fManifest->Files.at(entry.Name).Crc32 < 0)
      same = RVCrypto::FileSha256Hex(local) == fManifest->Files.at(entry.Name).Sha256;
    else if (same)
      same = FileCrc32(local, buffer) == entry.Crc32;
    if (!same) items.push_back(std::move(item));
    ++checked;
    if (tenths.Passed(checked, files))
      Progress("Checked " + CountText(checked) + " of " + CountText(files) + " files",
               steps.Check + (steps.Fetch - steps.Check) * static_cast<float>(checked) / static_cast<float>(files));
  }
  fFigures.FilesChecked = checked;
  return items;
}

void TRVRepair::Fetch(const std::vector<TItem>& aItems) {
  const TSteps& steps = StepsOf(fFigures);
  // The entries' bytes in the order they lie in the build; neighbours make one request.
  std::vector<const TRVZipDirEntry*> entries;
  for (const TItem& item : aItems)
    if (!item.Entry->IsFolder()) entries.push_back(item.Entry);
  std::sort(entries.begin(), entries.end(),
            [](const TRVZipDirEntry* a, const TRVZipDirEntry* b) { return a->LocalOffset < b->LocalOffset; });
  struct TRange {
    int64_t Offset, End;
  };
  std::vector<TRange> ranges;
  int64_t entryBytes = 0;  // what the entries take in the build
  for (const TRVZipDirEntry* entry : entries) {
    entryBytes += entry->ExtentEnd - entry->LocalOffset;
    // What came with the build's end and directory is there already.
    const int64_t end = std::min(entry->ExtentEnd, fFetchedFrom);
    if (entry->LocalOffset >= end) continue;
    if (!ranges.empty() && entry->LocalOffset - ranges.back().End <= kMergeGap)
      ranges.back().End = std::max(ranges.back().End, end);
    else
      ranges.push_back({entry->LocalOffset, end});
  }
  int64_t total = 0;
  for (const TRange& range : ranges) total += range.End - range.Offset;
  fFigures.FilesFetched = static_cast<int>(aItems.size());
  // An installation downloaded the whole build, which holds every entry: nothing more to say.
  if (fInstall) return;
  Progress("Fetching " + CountText(static_cast<int64_t>(entries.size())) + " files, " + ByteSizeToText(entryBytes) + " of " +
               ByteSizeToText(fBuild.Size),
           steps.Fetch);
  // A downloaded build holds every entry already.
  if (!fFetched) return;
  // Room for the parts and for the files made of them, before the first part is fetched.
  int64_t stagedBytes = 0;
  for (const TItem& item : aItems) stagedBytes += item.Entry->Size;
  Change().CheckFreeSpace(total + stagedBytes);
  TTenths tenths;
  int64_t done = 0;
  try {
    for (const TRange& range : ranges) {
      if (StopRequested()) return;
      const bool served = FetchPart(range.Offset, range.End - range.Offset, [&](int64_t aBytes) {
        if (tenths.Passed(done + aBytes, total))
          Progress("Fetched " + ByteSizeToText(done + aBytes) + " of " + ByteSizeToText(total),
                   steps.Fetch + (steps.Stage - steps.Fetch) * static_cast<float>(static_cast<double>(done + aBytes) / total));
      });
      if (!served) throw ERVError("the server stopped serving parts of the file");
      done += range.End - range.Offset;
    }
  } catch (const std::exception& e) {
    if (StopRequested()) throw;
    throw ERVServerError("Failed to fetch files of \"" + fBuild.Name + "\" - " + e.what());
  }
}

std::vector<std::string> TRVRepair::Deletions(const std::vector<std::string>& aInstalled,
                                              const std::vector<std::string>& aBuildPaths) const {
  std::set<std::string> build;
  for (const std::string& path : aBuildPaths) build.insert(RVGamePaths::PathKey(path));
  std::vector<std::string> deletions;
  for (const std::string& path : aInstalled) {
    std::string local;
    try {
      local = ScriptPathToLocal(RootPath(), path);
    } catch (const ERVError&) {
      continue;  // not a path of the game folder: nothing the game could have put there
    }
    if (IsScriptFolderPath(path) || build.count(RVGamePaths::PathKey(local)) || IsOwnPath(local)) continue;
    if (RVFiles::FileExists(local) && !RVFiles::IsLink(local)) deletions.push_back(path);
  }
  return deletions;
}

bool TRVRepair::StageAndCommit(const std::vector<TItem>& aItems, const std::vector<std::string>& aDeletions,
                               bool aRecord) {
  const TSteps& steps = StepsOf(fFigures);
  int64_t stagedBytes = 0;
  for (const TItem& item : aItems) stagedBytes += item.Entry->Size;
  Change().CheckFreeSpace(stagedBytes);
  TRVZipReader zip(*fArchive);
  Change().BeginStaging(fBuild.Name);
  TRVStaging& staging = Change().Staging();
  // The journal names the build's files in the downloads folder (the whole build, or its parts).
  staging.SetDownload(RVFiles::ChangeFileExtToEmpty(RVFiles::ExtractFileName(fDownloadPath)));
  // The installed revision's files that the build does not hold, then the folders that they
  // leave empty (deepest first; a folder is removed only when it is empty by then, and never one
  // that the build holds).
  std::set<std::string> buildFolders;
  for (const std::string& folder : fBuildFolders) buildFolders.insert(RVGamePaths::PathKey(folder));
  for (const std::string& path : fBuildFiles)
    for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1))
      buildFolders.insert(RVGamePaths::PathKey(path.substr(0, at + 1)));
  std::set<std::string> emptied;
  for (const std::string& path : aDeletions) {
    staging.DeleteFile(path);
    for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1))
      if (!buildFolders.count(RVGamePaths::PathKey(path.substr(0, at + 1)))) emptied.insert(path.substr(0, at + 1));
  }
  std::vector<std::string> folders(emptied.begin(), emptied.end());
  std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& folder : folders) staging.DeleteFolder(folder);
  int n = 0;
  for (const TItem& item : aItems) {
    if (StopRequested()) return false;  // the clean-up drops what was staged
    const float at = steps.Stage + (1 - steps.Stage) * static_cast<float>(n++) / static_cast<float>(aItems.size());
    if (item.Entry->IsFolder()) {
      Progress("Adding \"" + item.ScriptPath + "\"", at);
      staging.AddFolder(item.ScriptPath);
      continue;
    }
    Progress((fInstall ? "Installing \"" : "Repairing \"") + item.ScriptPath + "\"", at);
    // The archive reader reads the same directory: it must say the same of the entry.
    const TRVZipReader::TEntryInfo info = zip.EntryInfo(item.EntryName);
    if (info.Size != item.Entry->Size || info.Crc32 != item.Entry->Crc32)
      throw ERVError("Entry (" + item.EntryName + ") of the full build is listed twice with different contents");
    const int permissions = info.Permissions >= 0      ? (info.Permissions | 0600)
                            : RVFiles::FileExists(item.Local) ? RVFiles::FilePermissions(item.Local)
                                                              : -1;
    TRVStaging::TContent made;
    const std::string staged = Change().Stage(item.Local, permissions, [&](TRVStream& aTo) {
      try {
        // Inflated and checked against the entry's size and CRC-32 on the way.
        zip.CopyEntry(item.EntryName, aTo, kBufferSize);
      } catch (const std::exception& e) {
        throw ERVError("File (" + item.ScriptPath + ") of the full build cannot be read: " + e.what());
      }
    }, made);
    if (fManifest) {
      const TManifest::TFile& listed = fManifest->Files.at(item.EntryName);
      if (made.Size != listed.Size || made.Sha256 != listed.Sha256)
        throw ERVError("File (" + item.ScriptPath + ") of the full build differs from the build's manifest");
    }
    if (item.FolderInTheWay) staging.MoveAside(item.ScriptPath);
    if (RVGamePaths::IsLauncherPath(item.ScriptPath))
      staging.ReplaceLauncher(staged, item.ScriptPath, made);
    else
      staging.MoveIn(staged, item.ScriptPath, made);
  }
  if (StopRequested()) return false;
  if (aRecord) Change().StageRecord(fBuildFiles);
  Progress(fInstall ? "Installing the game .." : "Repairing the game ..", 1);
  Change().Commit();
  return true;
}

bool TRVRepair::IsOwnPath(const std::string& aLocal) const {
  // The launcher's own files are no files of the game, held by a build or not.
  if (fOwnFiles.empty()) {
    for (const char* name : {RVGamePaths::LockFileName, RVGamePaths::LauncherExe, RVGamePaths::LauncherOldExe,
                             RVGamePaths::LauncherWindowModule, "hdiffz.dll", RVListSignature::kStateFileName,
                             RVInstalledFiles::FileName, TRVServerAPI::ListCacheFileName})
      fOwnFiles.insert(RVGamePaths::PathKey(RootPath() + name));
    for (const char* folder : {TRVStaging::FolderName, "logs", RVGamePaths::AsideFolderName})
      fOwnFolders.push_back(RVGamePaths::PathKey(RootPath() + folder + RVFiles::PathDelim));
  }
  const std::string key = RVGamePaths::PathKey(aLocal);
  if (fOwnFiles.count(key)) return true;
  for (const std::string& folder : fOwnFolders)
    if (key.rfind(folder, 0) == 0) return true;
  return false;
}

void TRVRepair::ListLeftAlone(const std::vector<std::string>& aBuildPaths, bool aInstalledKnown) {
  std::set<std::string> build;
  for (const std::string& path : aBuildPaths) build.insert(RVGamePaths::PathKey(path));
  std::vector<std::string> others;
  RVFiles::ForEachFileInTree(RootPath(), [&](const std::string& aPath) {
    if (build.count(RVGamePaths::PathKey(aPath)) || IsOwnPath(aPath)) return;
    others.push_back(RVFiles::ExtractRelativePath(RootPath(), aPath));
  });
  // Without a record or a manifest the game's old files cannot be told from the player's: all stay.
  if (!others.empty()) Progress((aInstalledKnown ? "" : NoRecordPrefix) + LeftAloneLine(others), 1);
}

std::string TRVRepair::DeletedLine(std::vector<std::string> aPaths) {
  constexpr size_t kNamed = 5;
  std::sort(aPaths.begin(), aPaths.end());
  const size_t count = aPaths.size();
  std::string line = "Deleted " + CountText(static_cast<int64_t>(count)) +
                     (count == 1 ? " file of the game that the build does not hold: "
                                 : " files of the game that the build does not hold: ");
  for (size_t i = 0; i < std::min(count, kNamed); ++i) line += (i > 0 ? ", \"" : "\"") + aPaths[i] + "\"";
  if (count > kNamed) line += " and " + CountText(static_cast<int64_t>(count - kNamed)) + " more";
  return line;
}

std::string TRVRepair::LeftAloneLine(std::vector<std::string> aPaths) {
  constexpr size_t kNamed = 5;
  std::sort(aPaths.begin(), aPaths.end());
  const size_t count = aPaths.size();
  std::string line = CountText(static_cast<int64_t>(count)) +
                     (count == 1 ? " file that the build does not hold is left alone: "
                                 : " files that the build does not hold are left alone: ");
  for (size_t i = 0; i < std::min(count, kNamed); ++i) line += (i > 0 ? ", \"" : "\"") + aPaths[i] + "\"";
  if (count > kNamed) line += " and " + CountText(static_cast<int64_t>(count - kNamed)) + " more";
  return line;
}
