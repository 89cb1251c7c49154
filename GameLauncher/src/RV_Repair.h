#pragma once
// The repair worker: brings the game folder to a full build on the server by fetching only the
// files that differ. It reads the build's central directory with Range requests (its end, then
// the directory), compares every entry's size and CRC-32 with the game's file, fetches the
// entries that differ or are missing (each one's local header and data, neighbours in one
// request), and stages and commits them like an update (RV_Staging, "version" last). A server
// that does not serve ranges gets the whole build downloaded (resumable), then the same. The
// files that the installed revision put there (RV_InstalledFiles, else its published manifest)
// and the build does not hold are deleted in the same commit, so that the game ends as the
// build's patches would leave it; every other file that the build does not hold (saves, mods) is
// left alone and counted in one line. A folder that stands where the build puts a file is moved
// aside, with everything in it (RV_Staging). The commit writes the record of the build's files. The install into a folder
// without the game is the same work on a game that lacks every file. Reports reach the caller on the main
// thread, in order, like those of TRVPatcher.
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "RV_Bundles.h"
#include "RV_Callbacks.h"
#include "RV_ServerAPI.h"
#include "RV_GameRun.h"
#include "RV_ZipDirectory.h"

class TRVStream;
class TRVFetchedArchive;
class TRVGameChange;

class TRVRepair : public TRVGameRun {
public:
  // Starts at once. aBuild is a full build (VersionFrom 0) on the server; aServerAPI must outlive
  // the worker. aByRanges false: the whole build is downloaded and checked against the file list
  // (its size and SHA-256) before anything of it is used, as for a signed list, whose signature
  // vouches for the whole archive but not for single entries fetched by ranges (their CRC-32
  // finds damage, not forgery). A build with a manifest (TRVBundle::Manifest) is repaired by
  // ranges either way: the manifest is fetched and checked against the list's SHA-256, the
  // directory must list exactly its entries, the game's files are compared by their size and the
  // manifest's CRC-32, and every fetched file must hold the manifest's SHA-256 before anything of
  // the game changes.
  // aInstall: the game folder holds no game yet; the build is downloaded whole (all of it is
  // needed, and the list's SHA-256 covers it) and the lines speak of an installation.
  // aInstalledManifest: the published manifest of the installed revision's full build, where the
  // list has one; it stands in for a record of the installed files that the game lacks.
  TRVRepair(std::string aRootPath, TRVServerAPI& aServerAPI, TRVBundle aBuild, TRVProgressProc aOnProgress,
            TRVProc aOnDone, TRVTextProc aOnFail, bool aByRanges = true, bool aInstall = false,
            TRVBundle::TManifest aInstalledManifest = {});
  // The same, ending with one typed outcome (RV_GameRun).
  TRVRepair(std::string aRootPath, TRVServerAPI& aServerAPI, TRVBundle aBuild, TRVProgressProc aOnProgress,
            TRVOutcomeProc aOnOutcome, bool aByRanges, bool aInstall, TRVBundle::TManifest aInstalledManifest = {});
  // Requests a stop at the next safe point (before the fetching, before the staging, between the
  // files it stages and before the commit; a running request is abandoned at once) and waits;
  // reports still queued are dropped. A stopped staging is dropped (nothing of the game has
  // changed); once the commit has begun, the repair is carried through. Terminate() alone stops
  // at the same points and ends with one failure report, TRVGameChange::StoppedText(). A whole
  // build's download keeps its bytes to resume; parts fetched by ranges are fetched again.
  ~TRVRepair() override;

  // What a run asked of the server, complete once it has reported.
  struct TFigures {
    int64_t BytesFetched = 0;  // body bytes of every request (the whole build when downloaded)
    int Requests = 0;          // requests made
    int64_t DirectoryBytes = 0;  // of those, the build's end and directory
    int FilesChecked = 0;
    int FilesFetched = 0;      // files and folders brought in
    bool WholeBuild = false;   // the server did not serve ranges
    int64_t ManifestBytes = 0;  // of BytesFetched, the build's manifest
  };
  // The largest manifest fetched (about 400,000 files with paths of usual length).
  static constexpr int64_t MaxManifestSize = int64_t(64) << 20;
  TFigures Figures() const { return fFigures; }

  // The one line that counts the files of the game folder that the build does not hold (paths
  // relative to it) and names the first few.
  static std::string LeftAloneLine(std::vector<std::string> aPaths);
  // The line that a game without a record of its installed files puts before it: those files stay.
  static const char* const NoRecordPrefix;
  // The one line that counts the files of the installed revision that the build does not hold
  // and that were deleted, and names the first few.
  static std::string DeletedLine(std::vector<std::string> aPaths);

  // The lines of a repair's failure end with this.
  static const char* const FailAdvice;

private:
  struct TItem;
  struct TManifest;
  bool RunUnits() override;
  void RecoveryLine(const std::string& aLine) override { Progress(aLine, 0); }
  void EndUnits(TRVRunEnd aEnd) override;
  // Fetches the build's manifest and checks it against the file list.
  void ReadManifest();
  // The directory read from the server must list exactly the manifest's entries and sizes.
  void CheckDirectoryAgainstManifest(const std::vector<TRVZipDirEntry>& aEntries) const;
  // Reads the directory with ranges; false when the server does not serve them.
  bool ReadDirectoryByRanges(std::vector<TRVZipDirEntry>& aEntries);
  void ReadDirectoryFromDownload(std::vector<TRVZipDirEntry>& aEntries);
  std::vector<TItem> Plan(const std::vector<TRVZipDirEntry>& aEntries, std::vector<std::string>& aBuildPaths);
  void Fetch(const std::vector<TItem>& aItems);
  // False: stopped before the commit.
  bool StageAndCommit(const std::vector<TItem>& aItems, const std::vector<std::string>& aDeletions, bool aRecord);
  // The files of the installed revision (aInstalled) that the build does not hold, as script
  // paths: the game's files only, never the launcher's own.
  std::vector<std::string> Deletions(const std::vector<std::string>& aInstalled, const std::vector<std::string>& aBuildPaths) const;
  void ListLeftAlone(const std::vector<std::string>& aBuildPaths, bool aInstalledKnown);
  // True for the launcher's own files and folders in the game folder (aLocal in the native form).
  bool IsOwnPath(const std::string& aLocal) const;
  // Fetches aCount bytes at aOffset into the fetched archive; false when ranges are not served.
  bool FetchPart(int64_t aOffset, int64_t aCount, const std::function<void(int64_t)>& aOnBytes = nullptr);
  void Progress(const std::string& aText, float aFraction);
  bool StopRequested() const { return Terminated(); }

  TRVBundle fBuild;
  TRVProgressProc fOnProgress;
  std::unique_ptr<TRVStream> fArchive;  // the build: the parts fetched, or the whole download
  TRVFetchedArchive* fFetched = nullptr;  // fArchive when read by ranges
  int64_t fFetchedFrom = INT64_MAX;  // the build's end and directory were fetched from here on
  std::string fValidator;  // of the first range: every other must come from the same file
  TRVServerAPI::TRangeSession fRangeSession;  // every range of a run over one connection
  std::string fCachePath;
  std::string fDownloadPath;
  std::string fManifestPath;
  std::unique_ptr<TManifest> fManifest;  // the build's manifest, when the list names one
  TFigures fFigures;
  TRVBundle::TManifest fInstalledManifest;
  std::vector<std::string> fBuildFiles;  // the script paths of the build's files
  std::vector<std::string> fBuildFolders;  // and of its folders
  mutable std::set<std::string> fOwnFiles;  // the launcher's own, as PathKey
  mutable std::vector<std::string> fOwnFolders;
  bool fByRanges = true;
  bool fInstall = false;
};
