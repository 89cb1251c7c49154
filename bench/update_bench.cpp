// Update benchmark: a generated game folder (2,000 files, 500 MB; 5 % of the files changed, 1 %
// added, 1 % deleted) brought from r100 to r200 by the patch worker from a local bundle (a patch
// archive in the game folder, its diffs made by hdiffz.dll). Beside it, the plain cost of
// reading and writing the same bytes with the system's tools, run as processes on the same data:
// md5sum of the files the verification reads, cat of what the application reads, cp of what it
// writes (and the same with the written files synced, as the worker syncs every file it writes).
//
//   update_bench <data folder> [runs]     generates the data once below <data folder>/update,
//                                         then prints the tables (runs defaults to 5)
//   update_bench --soak <data folder> [kills]
//                                         the kill soak: updates killed at random moments, each
//                                         followed by the recovery and a check (kills: 200)
//   update_bench --soak-antivirus <data folder> [kills]
//                                         the same, and in every other run a random staged file is
//                                         taken away (as an antivirus quarantines a new file):
//                                         after the kill, or during a commit that is not killed
//   update_bench --apply <game folder> <archive name> [commit step pause, microseconds]
//                  [commit step at which a random staged file is taken away]
//                                         one update in this process, reports on standard output
//   update_bench --recover <game folder>  what the launcher does at start after a crash; exit
//                                         code 3 when the game is left mixed, 4 for another
//                                         failure (the launcher then offers the repair)
//   update_bench --chain <data folder> [runs]
//                                         a chain of 5 bundles from nginx on 127.0.0.1, with
//                                         the download ahead and without it (RV_UPDATE_LOOKAHEAD=0),
//                                         beside curl of the same archives and cp of the new files
// All run from the folder of hdiffz.dll (the worker loads it from the working folder).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RVTestHttpsServer.h"
#include "RVTestPatchArchive.h"
#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Bundles.h"
#include "RV_Files.h"
#include "RV_MainThread.h"
#include "RV_Patcher.h"
#include "RV_ServerAPI.h"
#include "RV_PatchScript.h"
#include "RV_Staging.h"
#include "RV_Utils.h"
#include "bench_apply.h"
#include "bench_support.h"

using namespace RVBench;
namespace fs = std::filesystem;

namespace {

const char* const kArchiveName = "Stonemoor Alpha r100-r200.zip";
const char* const kDataStamp = "update-bench data 2";
constexpr int kFiles = 2000;
constexpr int kChanged = kFiles * 5 / 100;
constexpr int kAdded = kFiles / 100;
constexpr int kDeleted = kFiles / 100;
constexpr int64_t kTotalBytes = 500LL * 1000 * 1000;

// ---------------------------------------------------------------------------------------------
// The child: one update through the worker

// The soak's pause before each commit step: long enough for a kill at a random moment to land
// inside the commit now and then, which otherwise lasts a few milliseconds.
int64_t gCommitStepPauseUs = 0;
// The commit step (from 1) before which a staged file is taken away; 0: none.
int gRemoveAtStep = 0;
int gCommitStep = 0;
std::string gGame;

// The staged results in the staging folder of aGame (their names are numbers).
std::vector<std::string> StagedFiles(const std::string& aGame) {
  std::vector<std::string> files;
  const std::string staging = RVFiles::IncludeTrailingDelimiter(aGame) + TRVStaging::FolderName + "/";
  if (!RVFiles::DirectoryExists(staging)) return files;
  for (const std::string& file : RVFiles::ListFiles(staging)) {
    const std::string name = RVFiles::ExtractFileName(file);
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) files.push_back(file);
  }
  std::sort(files.begin(), files.end());
  return files;
}

void BeforeStep(const char* aStage) {
  if (std::string(aStage) != "commit") return;
  if (gCommitStepPauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(gCommitStepPauseUs));
  if (++gCommitStep == gRemoveAtStep) {
    // As an antivirus would: one of the files still waiting to be moved in, picked by the step.
    const std::vector<std::string> staged = StagedFiles(gGame);
    if (!staged.empty()) RVFiles::DeleteFile(staged[static_cast<size_t>(gRemoveAtStep) % staged.size()]);
  }
}

int ApplyOnce(const std::string& aGame, const std::string& aArchiveName, int64_t aCommitStepPauseUs, int aRemoveAtStep) {
  gCommitStepPauseUs = aCommitStepPauseUs;
  gRemoveAtStep = aRemoveAtStep;
  gGame = aGame;
  if (gCommitStepPauseUs > 0 || gRemoveAtStep > 0) RVSetUpdateStepHook(BeforeStep);
  return ApplyLocalPatch(aGame, aArchiveName);
}

// ---------------------------------------------------------------------------------------------
// The data: generated once, deterministic

class TRandom {
public:
  explicit TRandom(uint64_t aSeed) : fState(aSeed) {}
  uint64_t Next() {
    uint64_t z = (fState += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t aLimit) { return Next() % aLimit; }
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

private:
  uint64_t fState;
};

// Packed game data (textures, sounds) looks random; text and tables compress well. Half of the
// files are of each kind.
std::string Content(size_t aSize, uint64_t aSeed, bool aText) {
  TRandom random(aSeed);
  std::string bytes;
  bytes.reserve(aSize + 16);
  if (!aText) {
    while (bytes.size() < aSize) {
      const uint64_t word = random.Next();
      bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
  } else {
    static const char* const kWords[] = {"stone", "moor", "actor", "mesh", "0.25", "light", "=", "true", "{", "}",
                                         "\n", "quest", "item", "12", "north", "gate", "texture", "sound", "id",
                                         "  ", "spawn", "false", "layer", "3.5", ";", "name", "path", "value"};
    constexpr size_t kCount = sizeof kWords / sizeof kWords[0];
    while (bytes.size() < aSize) {
      bytes += kWords[random.Below(kCount)];
      bytes += ' ';
    }
  }
  bytes.resize(aSize);
  return bytes;
}

// A new revision of a file: scattered byte changes, a block inserted and a block removed.
std::string Edited(std::string aOld, uint64_t aSeed) {
  TRandom random(aSeed);
  for (int i = 0; i < 40; ++i) aOld[random.Below(aOld.size())] = static_cast<char>(random.Next());
  const size_t removeAt = random.Below(aOld.size());
  aOld.erase(removeAt, std::min<size_t>(1024, aOld.size() / 8));
  aOld.insert(random.Below(aOld.size() + 1), Content(4096, aSeed + 1, false));
  return aOld;
}

struct TFileSpec {
  std::string Path;  // relative, "/" separated
  size_t Size = 0;
  bool Text = false;
};

std::string ToScriptPath(std::string aPath) {
  for (char& c : aPath)
    if (c == '/') c = '\\';
  return aPath;
}

// What the data folder holds, read back from its manifest.
struct TData {
  std::string Root;       // <data>/update/
  std::string Pristine;   // the r100 game folder
  std::string Staging;    // the r200 form of every changed and added file, in the same layout
  std::string Game;       // the folder the runs work in
  std::vector<std::string> Changed, Added, Deleted, AddedFolders;
  std::map<std::string, std::string> NewHash;  // changed and added files -> MD5 of the r200 form
  std::map<std::string, std::string> OldHash;  // changed and deleted files -> MD5 of the r100 form
  std::set<std::string> OldFiles;              // every file of r100
  int64_t TotalBytes = 0;
  int64_t LargestChanged = 0;
  int64_t ArchiveBytes = 0;
  int Files = 0;
};

void Generate(const std::string& aRoot) {
  std::printf("generating the game folder and the patch (once) in %s ...\n", aRoot.c_str());
  std::fflush(stdout);
  fs::remove_all(aRoot);
  const std::string pristine = aRoot + "pristine/", staging = aRoot + "staging/";
  TRandom random(20240501);

  // Sizes: ten large files of 4 to 24 MB, the rest spread log-uniformly from 2 kB to 1 MB, all
  // scaled so that the folder holds 500 MB.
  const char* const kAreas[] = {"data/maps", "data/textures", "data/sounds", "data/models",
                                "data/scripts", "data/ui", "bin", "data/movies"};
  std::vector<TFileSpec> files;
  files.push_back({"version", 6, true});
  files.push_back({"Stonemoor.exe", 9 * 1000 * 1000, false});
  for (int i = 0; static_cast<int>(files.size()) < kFiles; ++i) {
    const std::string folder = std::string(kAreas[i % 8]) + "/set" + std::to_string(i / 8 % 5);
    const bool text = i % 2 == 0;
    const size_t size = i < 10 ? static_cast<size_t>(4e6 + 2e6 * i)
                               : static_cast<size_t>(2048.0 * std::pow(512.0, random.Unit()));
    files.push_back({folder + "/asset_" + std::to_string(i) + (text ? ".txt" : ".pak"), size, text});
  }
  int64_t fixed = 0, spread = 0;
  for (size_t i = 0; i < files.size(); ++i) (i < 12 ? fixed : spread) += static_cast<int64_t>(files[i].Size);
  const double scale = static_cast<double>(kTotalBytes - fixed) / static_cast<double>(spread);
  for (size_t i = 12; i < files.size(); ++i) files[i].Size = std::max<size_t>(1, static_cast<size_t>(files[i].Size * scale));

  // Changed: "version", the largest file (a big pack is what changes in practice), and others
  // picked at random; deleted: others picked at random.
  std::set<size_t> changed{0, 11}, deleted;
  while (static_cast<int>(changed.size()) < kChanged) changed.insert(2 + random.Below(files.size() - 2));
  while (static_cast<int>(deleted.size()) < kDeleted) {
    const size_t pick = 2 + random.Below(files.size() - 2);
    if (!changed.count(pick)) deleted.insert(pick);
  }

  // With the results entry the patchmaker writes: size and SHA-256 of every file made.
  RVTest::PatchArchive patch("r100-r200");
  patch.WithResults();
  std::ostringstream manifest;
  manifest << kDataStamp << "\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const TFileSpec& f = files[i];
    const std::string old = i == 0 ? std::string("r100\r\n") : Content(f.Size, 1000 + i, f.Text);
    RVTest::WriteFile(pristine + f.Path, old);
    if (deleted.count(i)) {
      patch.Delete(ToScriptPath(f.Path), old);
      manifest << "D " << f.Path << "\n";
    }
  }
  // New files: some in a new folder, the rest among the existing ones.
  manifest << "F data/dlc/\n";
  patch.AddFolder("data\\dlc\\");
  for (int i = 0; i < kAdded; ++i) {
    const std::string path = i < kAdded / 2 ? "data/dlc/new_" + std::to_string(i) + ".pak"
                                            : std::string(kAreas[i % 8]) + "/set0/new_" + std::to_string(i) + ".txt";
    const std::string bytes = Content(static_cast<size_t>(2048.0 * std::pow(512.0, random.Unit()) * scale), 5000 + i,
                                      i >= kAdded / 2);
    RVTest::WriteFile(staging + path, bytes);
    patch.AddFile(ToScriptPath(path), bytes);
    manifest << "A " << path << "\n";
  }
  for (size_t i : changed) {
    const TFileSpec& f = files[i];
    const std::string old = RVTest::ReadFile(pristine + f.Path);
    const std::string now = i == 0 ? std::string("r200\r\n") : Edited(old, 9000 + i);
    RVTest::WriteFile(staging + f.Path, now);
    patch.Patch(ToScriptPath(f.Path), old, now);
    manifest << "C " << f.Path << "\n";
  }
  patch.SaveToFile(aRoot + kArchiveName);
  RVTest::WriteFile(aRoot + "manifest", manifest.str());  // last: its presence marks complete data
}

TData LoadData(const std::string& aDataFolder) {
  TData d;
  d.Root = RVFiles::IncludeTrailingDelimiter(RVFiles::ExpandFileName(aDataFolder)) + "update/";
  d.Pristine = d.Root + "pristine/";
  d.Staging = d.Root + "staging/";
  d.Game = d.Root + "game/";
  const std::string manifestPath = d.Root + "manifest";
  if (!RVFiles::FileExists(manifestPath) || RVTest::ReadFile(manifestPath).rfind(kDataStamp, 0) != 0)
    Generate(d.Root);
  std::istringstream manifest(RVTest::ReadFile(manifestPath));
  std::string line;
  std::getline(manifest, line);
  while (std::getline(manifest, line)) {
    const std::string path = line.substr(2);
    switch (line[0]) {
      case 'C': d.Changed.push_back(path); break;
      case 'A': d.Added.push_back(path); break;
      case 'D': d.Deleted.push_back(path); break;
      case 'F': d.AddedFolders.push_back(path); break;
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(d.Pristine))
    if (entry.is_regular_file()) {
      d.TotalBytes += static_cast<int64_t>(entry.file_size());
      ++d.Files;
      d.OldFiles.insert(fs::relative(entry.path(), d.Pristine).generic_string());
    }
  for (const auto& path : d.Changed) {
    d.LargestChanged = std::max<int64_t>(d.LargestChanged, static_cast<int64_t>(fs::file_size(d.Pristine + path)));
    d.LargestChanged = std::max<int64_t>(d.LargestChanged, static_cast<int64_t>(fs::file_size(d.Staging + path)));
  }
  for (const auto& path : d.Changed) d.NewHash[path] = GetFileHash(d.Staging + path);
  for (const auto& path : d.Added) d.NewHash[path] = GetFileHash(d.Staging + path);
  for (const auto& group : {&d.Changed, &d.Deleted})
    for (const auto& path : *group) d.OldHash[path] = GetFileHash(d.Pristine + path);
  d.ArchiveBytes = static_cast<int64_t>(fs::file_size(d.Root + kArchiveName));
  return d;
}

void Sync() { ::sync(); }

// Brings the game folder back to r100 after a run; only what an update touches is rewritten.
void Restore(const TData& aData) {
  for (const auto& path : aData.Added) fs::remove(aData.Game + path);
  for (const auto& folder : aData.AddedFolders) fs::remove_all(aData.Game + folder);
  for (const auto& group : {&aData.Changed, &aData.Deleted})
    for (const auto& path : *group)
      fs::copy_file(aData.Pristine + path, aData.Game + path, fs::copy_options::overwrite_existing);
  // What a failed run may leave: temporary files, a staging folder.
  fs::remove_all(aData.Game + TRVStaging::FolderName);
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::recursive_directory_iterator(aData.Game))
    if (entry.path().filename().string().find(".rvpatch-") == 0) leftovers.push_back(entry.path());
  for (const auto& path : leftovers) fs::remove(path);
  Sync();
}

void PrepareGame(const TData& aData) {
  fs::remove_all(aData.Game);
  if (RunChild({"cp", "-a", aData.Pristine, aData.Game}).ExitCode != 0) throw std::runtime_error("cp of the game failed");
  fs::copy_file(aData.Root + kArchiveName, aData.Game + kArchiveName);
  Sync();
}

// The game folder is at r200: every changed and added file has its new content, the deleted
// ones are gone.
void CheckUpdated(const TData& aData) {
  for (const auto& [path, hash] : aData.NewHash)
    if (!RVFiles::FileExists(aData.Game + path) || GetFileHash(aData.Game + path) != hash)
      throw std::runtime_error("after the update " + path + " is not the r200 file");
  for (const auto& path : aData.Deleted)
    if (RVFiles::PathExists(aData.Game + path)) throw std::runtime_error("after the update " + path + " still exists");
}

std::vector<std::string> Prefixed(const std::string& aFolder, const std::vector<std::string>& aPaths) {
  std::vector<std::string> result;
  for (const auto& p : aPaths) result.push_back(aFolder + p);
  return result;
}

std::vector<std::string> Join(std::vector<std::string> aFirst, const std::vector<std::string>& aSecond) {
  aFirst.insert(aFirst.end(), aSecond.begin(), aSecond.end());
  return aFirst;
}

// ---------------------------------------------------------------------------------------------
// The runs

struct TWorkerRun {
  double Load = 0, Verify = 0, Apply = 0, DiffApply = 0, Total = 0, Process = 0, PeakMiB = 0, CpuSeconds = 0;
};

// Milliseconds of an adapter line "  .. applied 1.2kb in 34ms".
double AdapterMs(const std::string& aText) {
  const size_t in = aText.rfind(" in ");
  return in == std::string::npos ? 0 : std::atof(aText.c_str() + in + 4);
}

TWorkerRun RunWorker(const TData& aData) {
  TWorkerRun run;
  double contains = -1, firstWrite = -1, done = -1;
  std::string failure;
  TChildOptions options;
  options.WorkingFolder = RVFiles::ExecutableFolder();
  options.OnLine = [&](const std::string& aLine, double) {
    std::istringstream in(aLine);
    std::string kind, at;
    in >> kind >> at;
    if (kind == "F") failure = aLine;
    if (kind == "D") run.Total = std::stod(at);
    if (kind == "M") run.PeakMiB = std::stod(at);
    if (kind != "P") return;
    std::string fraction, text;
    in >> fraction;
    std::getline(in, text);
    text.erase(0, 1);
    const double seconds = std::stod(at);
    if (text.rfind("Patch containing ", 0) == 0 && text.find(" operations") != std::string::npos) contains = seconds;
    if (firstWrite < 0 && (text.rfind("Adding ", 0) == 0 || text.rfind("Patching ", 0) == 0)) firstWrite = seconds;
    if (text == "Done") done = seconds;
    if (text.rfind("  .. applied ", 0) == 0 && contains >= 0) run.DiffApply += AdapterMs(text) / 1000.0;
  };
  const TChildRun child = RunChild({RVFiles::ExecutablePath(), "--apply", aData.Game, kArchiveName, "0"}, options);
  if (child.ExitCode != 0 || !failure.empty() || contains < 0 || firstWrite < 0 || done < 0)
    throw std::runtime_error("the update failed: " + (failure.empty() ? "exit code " + std::to_string(child.ExitCode) : failure));
  run.Load = contains;
  run.Verify = firstWrite - contains;
  run.Apply = done - firstWrite;
  run.Process = child.Seconds;
  run.CpuSeconds = child.CpuSeconds;
  return run;
}

struct TPlainRun {
  double Md5 = 0, ReadArchiveAndOld = 0, Copy = 0, Remove = 0, SyncWritten = 0;
  double Verify() const { return Md5; }
  double Apply() const { return ReadArchiveAndOld + Copy + Remove; }
};

double Timed(const std::vector<std::string>& aArgs) {
  const TChildRun run = RunChild(aArgs);
  if (run.ExitCode != 0) throw std::runtime_error(aArgs[0] + " failed");
  return run.Seconds;
}

// The same bytes, read and written by the system's tools: md5sum of what the verification hashes,
// cat of what the application reads (the archive and the old files it patches), cp of the new
// files into place, rm of the deleted ones; then sync of the written files.
TPlainRun RunPlain(const TData& aData) {
  TPlainRun run;
  run.Md5 = Timed(Join({"md5sum"}, Prefixed(aData.Game, Join(aData.Changed, aData.Deleted))));
  run.ReadArchiveAndOld = Timed(Join({"cat", aData.Game + kArchiveName}, Prefixed(aData.Game, aData.Changed)));
  run.Copy = Timed({"cp", "-r", aData.Staging + ".", aData.Game});
  run.Remove = Timed(Join({"rm", "-f"}, Prefixed(aData.Game, aData.Deleted)));
  run.SyncWritten = Timed(Join({"sync"}, Prefixed(aData.Game, Join(aData.Changed, aData.Added))));
  return run;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// One table of runs, the worker's and the plain tools' side by side, with the time target.
void Report(const std::string& aTitle, const std::vector<TWorkerRun>& aWorker, const std::vector<TPlainRun>& aPlain) {
  std::printf("\n%s\n\n", aTitle.c_str());
  TTable table({"seconds", "median", "min", "max"});
  const auto row = [&](const std::string& aName, const TFigures& f) {
    table.Row({aName, Fixed(f.Median, 3), Fixed(f.Min, 3), Fixed(f.Max, 3)});
  };
  const TFigures wVerify = Of(aWorker, [](const TWorkerRun& r) { return r.Verify; });
  const TFigures wApply = Of(aWorker, [](const TWorkerRun& r) { return r.Apply; });
  const TFigures wBoth = Of(aWorker, [](const TWorkerRun& r) { return r.Verify + r.Apply; });
  const TFigures pVerify = Of(aPlain, [](const TPlainRun& r) { return r.Verify(); });
  const TFigures pApply = Of(aPlain, [](const TPlainRun& r) { return r.Apply(); });
  const TFigures pApplySynced = Of(aPlain, [](const TPlainRun& r) { return r.Apply() + r.SyncWritten; });
  const TFigures pBoth = Of(aPlain, [](const TPlainRun& r) { return r.Verify() + r.Apply(); });
  const TFigures pSynced = Of(aPlain, [](const TPlainRun& r) { return r.Verify() + r.Apply() + r.SyncWritten; });
  row("worker: start -> \"Patch containing N operations\" (load)", Of(aWorker, [](const TWorkerRun& r) { return r.Load; }));
  row("worker: verification (-> first \"Adding\"/\"Patching\")", wVerify);
  row("worker: application (-> \"Done\")", wApply);
  row("worker:   of which applying diffs (adapter's own times)", Of(aWorker, [](const TWorkerRun& r) { return r.DiffApply; }));
  row("worker: verification + application", wBoth);
  row("worker: start -> done report", Of(aWorker, [](const TWorkerRun& r) { return r.Total; }));
  row("worker: child process, whole", Of(aWorker, [](const TWorkerRun& r) { return r.Process; }));
  row("worker: processor time of the child (user + system)", Of(aWorker, [](const TWorkerRun& r) { return r.CpuSeconds; }));
  row("plain: md5sum of the verified files", pVerify);
  row("plain: cat archive + old files", Of(aPlain, [](const TPlainRun& r) { return r.ReadArchiveAndOld; }));
  row("plain: cp of the new files", Of(aPlain, [](const TPlainRun& r) { return r.Copy; }));
  row("plain: rm of the deleted files", Of(aPlain, [](const TPlainRun& r) { return r.Remove; }));
  row("plain: sync of the written files", Of(aPlain, [](const TPlainRun& r) { return r.SyncWritten; }));
  row("plain: application (cat, cp, rm)", pApply);
  row("plain: verification + application, without sync", pBoth);
  row("plain: verification + application, with sync", pSynced);
  table.Print();
  std::printf("target: verification + application within 1.5 x the plain cost: %.2f x the plain cost with the\n"
              "  written files synced (%s), %.2f x without (%s); verification alone %.2f x md5sum, application\n"
              "  alone %.2f x cat+cp+rm+sync (%.2f x without sync)\n",
              Ratio(wBoth.Median, pSynced.Median), Ratio(wBoth.Median, pSynced.Median) <= 1.5 ? "within" : "OVER",
              Ratio(wBoth.Median, pBoth.Median), Ratio(wBoth.Median, pBoth.Median) <= 1.5 ? "within" : "OVER",
              Ratio(wVerify.Median, pVerify.Median), Ratio(wApply.Median, pApplySynced.Median),
              Ratio(wApply.Median, pApply.Median));
}

int Benchmark(const std::string& aDataFolder, int aRuns) {
  // RVTest::MakeDiff loads hdiffz.dll from the working folder.
  RVTest::ScopedCurrentDir inBin(RVFiles::ExecutableFolder());
  std::printf("Update benchmark; load average %s\n", LoadAverage().c_str());
  const TData data = LoadData(aDataFolder);
  PrepareGame(data);

  // Warm: every run reads what the previous one left in the page cache, for both sides alike.
  std::vector<TWorkerRun> worker, workerCold;
  std::vector<TPlainRun> plain, plainCold;
  for (int run = -1; run < aRuns; ++run) {  // run -1 warms the caches and is not counted
    Restore(data);
    const TPlainRun p = RunPlain(data);
    Restore(data);
    const TWorkerRun w = RunWorker(data);
    CheckUpdated(data);
    if (run >= 0) {
      plain.push_back(p);
      worker.push_back(w);
    }
  }
  // Cold: the page cache emptied before each side, when the system lets us.
  bool cold = true;
  for (int run = 0; cold && run < aRuns; ++run) {
    Restore(data);
    if (!(cold = DropPageCache())) break;
    plainCold.push_back(RunPlain(data));
    Restore(data);
    DropPageCache();
    workerCold.push_back(RunWorker(data));
    CheckUpdated(data);
  }
  Restore(data);

  int64_t changedBytes = 0, addedBytes = 0;
  for (const auto& p : data.Changed) changedBytes += static_cast<int64_t>(fs::file_size(data.Pristine + p));
  for (const auto& p : data.Added) addedBytes += static_cast<int64_t>(fs::file_size(data.Staging + p));
  std::printf("\ngame folder: %d files, %s; changed %zu (%s, the largest %s), added %zu (%s, and a new folder),\n"
              "deleted %zu; local bundle %s, %d operations; the worker runs in a child process\n",
              data.Files, MiB(static_cast<double>(data.TotalBytes)).c_str(), data.Changed.size(),
              MiB(static_cast<double>(changedBytes)).c_str(), MiB(static_cast<double>(data.LargestChanged)).c_str(),
              data.Added.size(), MiB(static_cast<double>(addedBytes)).c_str(), data.Deleted.size(),
              MiB(static_cast<double>(data.ArchiveBytes)).c_str(),
              static_cast<int>(data.Changed.size() + data.Added.size() + data.Deleted.size() + data.AddedFolders.size()));

  Report("warm page cache: " + std::to_string(aRuns) + " runs after one warm-up", worker, plain);
  if (cold)
    Report("cold page cache (dropped before each side): " + std::to_string(aRuns) + " runs", workerCold, plainCold);
  else
    std::printf("\ncold page cache: not measured, the system does not let us drop it\n");

  std::vector<TWorkerRun> all = worker;
  all.insert(all.end(), workerCold.begin(), workerCold.end());
  const TFigures peak = Of(all, [](const TWorkerRun& r) { return r.PeakMiB; });
  const double limit =
      (static_cast<double>(data.ArchiveBytes) + 3.0 * static_cast<double>(data.LargestChanged)) / 1048576.0 + 100.0;
  std::printf("\nworker peak memory (the child's VmHWM): median %s MiB (min %s, max %s)\n", Fixed(peak.Median).c_str(),
              Fixed(peak.Min).c_str(), Fixed(peak.Max).c_str());
  std::printf("target: below bundle + 3 x largest changed file + 100 MiB = %s MiB -> %s\n", Fixed(limit).c_str(),
              peak.Max < limit ? "within" : "OVER");
  return 0;
}


// ---------------------------------------------------------------------------------------------
// A chain of five bundles from nginx on 127.0.0.1

constexpr int kChainLength = 5;
const char* const kChainStamp = "update-bench chain 1";
// Each bundle brings one new pack of this size (packed data: stored as it is) besides its diffs.
constexpr size_t kChainPackBytes = 24 << 20;

std::string RevisionName(int aStep) { return "r" + std::to_string(100 * (aStep + 1)); }
std::string ChainArchiveName(int aStep) {
  return "Stonemoor Alpha " + RevisionName(aStep) + "-" + RevisionName(aStep + 1) + ".zip";
}

// <data>/update-chain/: bundle<k>.zip, new<k>/ (the new form of every file bundle k writes, in the
// game's layout, for the reference's cp), and "touched" (every path the chain writes, with the MD5
// of its last form).
struct TChainData {
  std::string Root;
  std::vector<std::string> Archives;  // the bytes of each bundle
  std::map<std::string, std::string> FinalHash;
  int64_t ArchiveBytes = 0, WrittenBytes = 0;
};

void GenerateChain(const TData& aBase, const std::string& aRoot) {
  std::printf("generating the chain of %d bundles (once) in %s ...\n", kChainLength, aRoot.c_str());
  std::fflush(stdout);
  fs::remove_all(aRoot);
  TRandom random(20261217);
  std::vector<std::string> files(aBase.OldFiles.begin(), aBase.OldFiles.end());
  std::map<std::string, std::string> current;  // path -> content, of the files changed so far
  const auto contentOf = [&](const std::string& aPath) {
    const auto found = current.find(aPath);
    return found != current.end() ? found->second : RVTest::ReadFile(aBase.Pristine + aPath);
  };
  std::string largest;
  for (const std::string& f : files)
    if (largest.empty() || fs::file_size(aBase.Pristine + f) > fs::file_size(aBase.Pristine + largest)) largest = f;
  std::ostringstream touched;
  for (int step = 0; step < kChainLength; ++step) {
    const std::string from = RevisionName(step), to = RevisionName(step + 1);
    RVTest::PatchArchive patch(from + "-" + to);
    patch.WithResults().Stored();
    const std::string newFolder = aRoot + "new" + std::to_string(step) + "/";
    // 5 % of the files changed, the largest pack among them, and "version".
    std::set<std::string> changed{"version", largest};
    while (static_cast<int>(changed.size()) < kChanged) changed.insert(files[random.Below(files.size())]);
    for (const std::string& path : changed) {
      const std::string old = contentOf(path);
      const std::string now = path == "version" ? to + "\r\n" : Edited(old, 7000 + 1000 * step + random.Below(1000));
      patch.Patch(ToScriptPath(path), old, now);
      RVTest::WriteFile(newFolder + path, now);
      current[path] = now;
    }
    const std::string pack = "data/packs/pack_" + to + ".pak";
    const std::string bytes = Content(kChainPackBytes, 40000 + step, false);
    if (step == 0) patch.AddFolder("data\\packs\\");
    patch.AddFile(ToScriptPath(pack), bytes);
    RVTest::WriteFile(newFolder + pack, bytes);
    current[pack] = bytes;
    patch.SaveToFile(aRoot + "bundle" + std::to_string(step) + ".zip");
  }
  for (const auto& [path, bytes] : current) touched << path << "\t" << RVTest::Md5Text(bytes) << "\n";
  RVTest::WriteFile(aRoot + "touched", std::string(kChainStamp) + "\n" + touched.str());  // last: the data is complete
}

TChainData LoadChain(const TData& aBase) {
  TChainData d;
  d.Root = aBase.Root.substr(0, aBase.Root.size() - std::string("update/").size()) + "update-chain/";
  if (!RVFiles::FileExists(d.Root + "touched") || RVTest::ReadFile(d.Root + "touched").rfind(kChainStamp, 0) != 0)
    GenerateChain(aBase, d.Root);
  std::istringstream touched(RVTest::ReadFile(d.Root + "touched"));
  std::string line;
  std::getline(touched, line);
  while (std::getline(touched, line)) {
    const size_t tab = line.find('\t');
    d.FinalHash[line.substr(0, tab)] = line.substr(tab + 1);
  }
  for (int step = 0; step < kChainLength; ++step) {
    d.Archives.push_back(RVTest::ReadFile(d.Root + "bundle" + std::to_string(step) + ".zip"));
    d.ArchiveBytes += static_cast<int64_t>(d.Archives.back().size());
    for (const auto& entry : fs::recursive_directory_iterator(d.Root + "new" + std::to_string(step)))
      if (entry.is_regular_file()) d.WrittenBytes += static_cast<int64_t>(entry.file_size());
  }
  return d;
}

// The game back at r100: every path that the chain writes rewritten or removed, and no staging.
void RestoreChain(const TData& aBase, const TChainData& aChain) {
  for (const auto& [path, hash] : aChain.FinalHash) {
    if (aBase.OldFiles.count(path))
      fs::copy_file(aBase.Pristine + path, aBase.Game + path, fs::copy_options::overwrite_existing);
    else
      fs::remove(aBase.Game + path);
  }
  fs::remove_all(aBase.Game + "data/packs");
  fs::remove_all(aBase.Game + TRVStaging::FolderName);
  fs::remove_all(aBase.Root + "curl");
  Sync();
}

void CheckChainApplied(const TData& aBase, const TChainData& aChain) {
  for (const auto& [path, hash] : aChain.FinalHash)
    if (!RVFiles::FileExists(aBase.Game + path) || GetFileHash(aBase.Game + path) != hash)
      throw std::runtime_error("after the chain " + path + " is not its " + RevisionName(kChainLength) + " form");
}

struct TChainRun {
  double Wall = 0;
  double Waiting = 0;  // from each "Downloading .." to its "Downloaded ..": what the chain waited for archives
};

// One update of the whole chain in this process, as the launcher runs it.
TChainRun RunChain(const TData& aBase, const TNginx& aServer, bool aLookAhead) {
  if (aLookAhead)
    ::unsetenv("RV_UPDATE_LOOKAHEAD");
  else
    ::setenv("RV_UPDATE_LOOKAHEAD", "0", 1);
  TRVQueueDispatcher dispatcher;
  RVMainThread::SetDispatcher(&dispatcher);
  TRVServerAPI api(aServer.Url(""), "Launcher", aServer.CaBundle());
  TRVBundles bundles;
  TRVPatchChain chain;
  for (int step = 0; step < kChainLength; ++step) {
    auto bundle = std::make_unique<TRVBundle>();
    bundle->Location = TRVBundleLocation::blServer;
    bundle->Name = ChainArchiveName(step);
    bundle->Url2 = aServer.Url("bundle" + std::to_string(step) + ".zip");
    bundle->Version = TRVGameVersion::NewFromString(bundle->Name);
    TRVBundle& added = *bundle;
    bundles.Add(std::move(bundle));
    chain.Add(&added);
  }
  for (int step = 0; step < kChainLength; ++step)
    bundles.Items(step).Size = static_cast<int64_t>(fs::file_size(aBase.Root + "../update-chain/bundle" + std::to_string(step) + ".zip"));
  bool finished = false;
  std::string failure;
  TChainRun run;
  const auto start = TClock::now();
  {
    double downloading = -1;
    const auto onProgress = [&](const std::string& aText, float) {
      const double at = SecondsSince(start);
      if (std::getenv("RV_BENCH_LINES")) std::printf("  %8.3f %s\n", at, aText.c_str());
      if (aText.rfind("Downloading \"", 0) == 0 && aText.size() > 3 && aText.compare(aText.size() - 3, 3, " ..") == 0)
        downloading = at;
      if (aText.rfind("Downloaded ", 0) == 0 && downloading >= 0) {
        run.Waiting += at - downloading;
        downloading = -1;
      }
    };
    TRVPatcher patcher(aBase.Game, api, chain, onProgress, [&] { finished = true; }, [&](const std::string& aText) {
      failure = aText;
      finished = true;
    });
    while (!dispatcher.ProcessUntil([&] { return finished; }, std::chrono::minutes(10))) {
    }
  }
  run.Wall = SecondsSince(start);
  RVMainThread::SetDispatcher(nullptr);
  ::unsetenv("RV_UPDATE_LOOKAHEAD");
  if (!failure.empty()) throw std::runtime_error("the chain failed: " + failure);
  return run;
}

struct TChainReference {
  double Curl = 0, Copy = 0, SyncWritten = 0;
};

// curl of the same archives from the same server (one process, to files), then cp of each
// bundle's new files into place.
TChainReference RunChainReference(const TData& aBase, const TChainData& aChain, const TNginx& aServer) {
  TChainReference run;
  const std::string out = aBase.Root + "curl/";
  fs::create_directories(out);
  std::vector<std::string> curl = {"curl", "-fsS", "--cacert", aServer.CaBundle()};
  for (int step = 0; step < kChainLength; ++step) {
    curl.push_back("-o");
    curl.push_back(out + "bundle" + std::to_string(step) + ".zip");
    curl.push_back(aServer.Url("bundle" + std::to_string(step) + ".zip"));
  }
  run.Curl = Timed(curl);
  std::vector<std::string> written;
  const auto start = TClock::now();
  for (int step = 0; step < kChainLength; ++step) {
    const std::string folder = aChain.Root + "new" + std::to_string(step) + "/";
    if (RunChild({"cp", "-r", folder + ".", aBase.Game}).ExitCode != 0) throw std::runtime_error("cp failed");
  }
  run.Copy = SecondsSince(start);
  std::vector<std::string> sync = {"sync"};
  for (const auto& [path, hash] : aChain.FinalHash) sync.push_back(aBase.Game + path);
  run.SyncWritten = Timed(sync);
  return run;
}

int ChainBenchmark(const std::string& aDataFolder, int aRuns) {
  RVTest::ScopedCurrentDir inBin(RVFiles::ExecutableFolder());
  const std::string loadBefore = LoadAverage();
  std::printf("Update of a chain of %d bundles; load average %s\n", kChainLength, loadBefore.c_str());
  const TData base = LoadData(aDataFolder);
  const TChainData chain = LoadChain(base);
  PrepareGame(base);
  // The archives from nginx, a server process of its own (with ETags), as a real server serves them.
  TNginx server(chain.Root + "nginx/", chain.Root);

  std::vector<double> ahead, sequential, aheadWaiting, sequentialWaiting, curl, copy, synced;
  for (int run = -1; run < aRuns; ++run) {  // run -1 warms the caches and is not counted
    RestoreChain(base, chain);
    const TChainRun s = RunChain(base, server, false);
    CheckChainApplied(base, chain);
    RestoreChain(base, chain);
    const TChainRun a = RunChain(base, server, true);
    CheckChainApplied(base, chain);
    RestoreChain(base, chain);
    const TChainReference r = RunChainReference(base, chain, server);
    if (run < 0) continue;
    sequential.push_back(s.Wall);
    ahead.push_back(a.Wall);
    sequentialWaiting.push_back(s.Waiting);
    aheadWaiting.push_back(a.Waiting);
    curl.push_back(r.Curl);
    copy.push_back(r.Copy);
    synced.push_back(r.Curl + r.Copy + r.SyncWritten);
  }
  RestoreChain(base, chain);
  std::vector<double> plain;
  for (size_t i = 0; i < curl.size(); ++i) plain.push_back(curl[i] + copy[i]);

  std::printf("\ngame folder: %d files, %s; %d bundles of %s in all from nginx on 127.0.0.1 (each: 5 %% of\n"
              "the files patched, the largest pack among them, and a new %s pack); %s of new files written\n\n",
              base.Files, MiB(static_cast<double>(base.TotalBytes)).c_str(), kChainLength,
              MiB(static_cast<double>(chain.ArchiveBytes)).c_str(), MiB(static_cast<double>(kChainPackBytes)).c_str(),
              MiB(static_cast<double>(chain.WrittenBytes)).c_str());
  TTable table({"seconds, " + std::to_string(aRuns) + " runs", "median", "min", "max"});
  const auto row = [&](const std::string& aName, const std::vector<double>& aValues) {
    const TFigures f = FiguresOf(aValues);
    table.Row({aName, Fixed(f.Median, 3), Fixed(f.Min, 3), Fixed(f.Max, 3)});
    return f.Median;
  };
  const double a = row("update, next archive downloaded ahead", ahead);
  row("  of which waiting for archives (\"Downloading ..\" -> \"Downloaded\")", aheadWaiting);
  const double s = row("update, one bundle after the other (RV_UPDATE_LOOKAHEAD=0)", sequential);
  row("  of which downloading", sequentialWaiting);
  row("curl of the same archives (one process)", curl);
  row("cp of each bundle's new files", copy);
  const double p = row("curl + cp", plain);
  const double ps = row("curl + cp + sync of the written files", synced);
  table.Print();
  std::printf("load average at the end: %s\n", LoadAverage().c_str());
  std::printf("target: at most 0.7 x one bundle after the other: %.2f x -> %s\n", Ratio(a, s), Ratio(a, s) <= 0.7 ? "within" : "OVER");
  std::printf("target: within 2 x curl + cp + sync of the written files: %.2f x -> %s (%.2f x curl + cp)\n",
              Ratio(a, ps), Ratio(a, ps) <= 2 ? "within" : "OVER", Ratio(a, p));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The kill soak

// What the launcher does at its next start: finish an interrupted commit or drop unfinished
// staging, and remove its temporary files.
int RecoverOnce(const std::string& aGame) {
  int code = 0;
  try {
    for (const std::string& line : RVFinishInterruptedUpdate(RVFiles::IncludeTrailingDelimiter(aGame), true))
      std::printf("%s\n", line.c_str());
  } catch (const ERVMixedGameError& e) {
    std::printf("%s\n", e.what());
    code = 3;
  } catch (const ERVError& e) {
    std::printf("%s\n", e.what());
    code = 4;
  }
  std::fflush(stdout);
  return code;
}

// The bundle as the game folder holds it: each path it touches counted as old (r100), new
// (r200) or neither, and anything that belongs to neither revision.
struct TBundleState {
  int Old = 0, New = 0, Neither = 0;
  std::vector<std::string> Strays;
  bool Mixed() const { return Neither > 0 || (Old > 0 && New > 0); }
  bool IsOld() const { return !Mixed() && New == 0; }
  bool IsNew() const { return !Mixed() && Old == 0; }
};

TBundleState BundleState(const TData& aData) {
  TBundleState state;
  const auto count = [&state](bool aOld, bool aNew) { (aOld ? state.Old : aNew ? state.New : state.Neither)++; };
  for (const auto& path : aData.Changed) {
    const std::string hash = RVFiles::FileExists(aData.Game + path) ? GetFileHash(aData.Game + path) : "";
    count(hash == aData.OldHash.at(path), hash == aData.NewHash.at(path));
  }
  for (const auto& path : aData.Added) {
    const bool exists = RVFiles::FileExists(aData.Game + path);
    count(!exists, exists && GetFileHash(aData.Game + path) == aData.NewHash.at(path));
  }
  for (const auto& path : aData.Deleted) {
    const bool exists = RVFiles::FileExists(aData.Game + path);
    count(exists && GetFileHash(aData.Game + path) == aData.OldHash.at(path), !exists);
  }
  for (const auto& folder : aData.AddedFolders) {
    const bool exists = RVFiles::DirectoryExists(aData.Game + folder);
    count(!exists, exists);
  }
  // Strays: the staging folder, temporary files, any file that neither revision has.
  const std::set<std::string> added(aData.Added.begin(), aData.Added.end());
  for (auto it = fs::recursive_directory_iterator(aData.Game); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), aData.Game).generic_string();
    const std::string name = it->path().filename().string();
    if (name == TRVStaging::FolderName || name.rfind(".rvpatch-", 0) == 0) {
      state.Strays.push_back(relative);
      if (it->is_directory()) it.disable_recursion_pending();
    } else if (it->is_regular_file() && relative != kArchiveName && !aData.OldFiles.count(relative) && !added.count(relative)) {
      state.Strays.push_back(relative);
    }
  }
  return state;
}

int Soak(const std::string& aDataFolder, int aKills, bool aAntivirus) {
  RVTest::ScopedCurrentDir inBin(RVFiles::ExecutableFolder());
  std::printf("Kill soak%s; load average %s\n", aAntivirus ? " with staged files taken away" : "", LoadAverage().c_str());
  const TData data = LoadData(aDataFolder);
  PrepareGame(data);
  Restore(data);

  // In the killed runs every commit step waits a little, so that random moments hit the commit
  // too; the retries run at full speed.
  constexpr int64_t kPauseUs = 1000;
  const std::string pause = std::to_string(kPauseUs);
  const auto applyArgs = [&](const std::string& aPauseUs, int aRemoveAtStep = 0) {
    return std::vector<std::string>{RVFiles::ExecutablePath(), "--apply", data.Game, kArchiveName, aPauseUs,
                                    std::to_string(aRemoveAtStep)};
  };
  TChildOptions quiet;
  quiet.WorkingFolder = RVFiles::ExecutableFolder();
  // The kills are spread over the whole process of an update with the pauses: start, load,
  // verification, staging, commit. Its length is measured first.
  std::vector<double> lengths;
  for (int i = 0; i < 2; ++i) {
    const TChildRun run = RunChild(applyArgs(pause), quiet);
    if (run.ExitCode != 0) throw std::runtime_error("the measured update failed");
    CheckUpdated(data);
    lengths.push_back(run.Seconds);
    Restore(data);
  }
  const double length = FiguresOf(lengths).Max;
  std::printf("%d files, %zu operations; an update with a %lld us pause per commit step takes %.3f s as a process;\n"
              "%d kills at moments drawn uniformly from 0 to %.3f s after the start (seed 20240611)\n",
              data.Files, data.Changed.size() + data.Added.size() + data.Deleted.size() + data.AddedFolders.size(),
              static_cast<long long>(kPauseUs), length, aKills, length);
  std::fflush(stdout);

  TRandom random(20240611);
  std::map<std::string, int> landed;
  int mixed = 0, strays = 0, strayRuns = 0, retries = 0, reached = 0, recoverFailed = 0, leftByKill = 0;
  // With staged files taken away: runs where that happened, games left mixed by it, and the two
  // outcomes that must never be: success reported over a mixed game, and a mixed game whose
  // recovery or update reported no failure (the launcher offers the repair on such a failure).
  int takenAway = 0, takenInCommit = 0, doneOverMixed = 0, mixedWithoutOffer = 0, leftForRepair = 0;
  const int commitSteps = static_cast<int>(data.Changed.size() + data.Added.size() + data.Deleted.size() +
                                           data.AddedFolders.size());
  std::vector<std::string> problems;
  const auto started = TClock::now();
  for (int run = 0; run < aKills; ++run) {
    Restore(data);
    if (aAntivirus && run % 4 == 1) {
      // A commit that is not killed, a staged file taken away before one of its steps.
      const int at = 1 + static_cast<int>(random.Below(static_cast<uint64_t>(commitSteps)));
      const TChildRun applied = RunChild(applyArgs("0", at), quiet);
      ++takenAway;
      ++takenInCommit;
      const TBundleState state = BundleState(data);
      if (state.Mixed() && applied.ExitCode == 0) {
        ++doneOverMixed;
        problems.push_back("run " + std::to_string(run) + ": \"Done\" over a mixed game");
      }
      // A failed update is followed by the next start's recovery, which must fail as well.
      if (state.Mixed()) {
        const int recovered = RunChild({RVFiles::ExecutablePath(), "--recover", data.Game}, quiet).ExitCode;
        if (applied.ExitCode == 0 || recovered == 0) {
          ++mixedWithoutOffer;
          problems.push_back("run " + std::to_string(run) + ": a mixed game without a failure that offers the repair");
        }
      } else if (applied.ExitCode != 0 || !state.IsNew()) {
        problems.push_back("run " + std::to_string(run) + ": the update with a staged file taken away failed, game not mixed");
      }
      ++landed["no kill: a commit with a staged file taken away"];
      if (state.Mixed())
        ++leftForRepair;
      else if (applied.ExitCode == 0 && state.IsNew())
        ++reached;
      continue;
    }
    TChildOptions kill = quiet;
    kill.KillAfterSeconds = random.Unit() * length;
    RunChild(applyArgs(pause), kill);
    // After the kill: one of the files still staged taken away, while the launcher is not running.
    bool tookAway = false;
    if (aAntivirus && run % 4 == 3) {
      const std::vector<std::string> staged = StagedFiles(data.Game);
      if (!staged.empty()) {
        RVFiles::DeleteFile(staged[random.Below(staged.size())]);
        tookAway = true;
        ++takenAway;
      }
    }

    // Where the kill landed, from what it left.
    const TBundleState killed = BundleState(data);
    const bool staging = RVFiles::DirectoryExists(data.Game + TRVStaging::FolderName);
    std::string where;
    if (RVFiles::FileExists(data.Game + TRVStaging::FolderName + "/journal"))
      where = "the commit (journal present)";
    else if (staging && !killed.IsNew())
      where = "the staging (no journal yet)";
    else if (staging)
      where = "the commit's clean-up";
    else if (killed.IsNew())
      where = "the end, after the commit";
    else
      where = "start, load or verification";
    ++landed[where];
    if (!killed.Strays.empty()) ++leftByKill;

    const int recovered = RunChild({RVFiles::ExecutablePath(), "--recover", data.Game}, quiet).ExitCode;
    const TBundleState after = BundleState(data);
    if (tookAway && after.Mixed()) {
      // Only the repair mends it; the recovery must have said so.
      if (recovered == 0) {
        ++doneOverMixed;
        ++mixedWithoutOffer;
        problems.push_back("run " + std::to_string(run) + " (" + where + "): recovery finished over a mixed game");
      }
      ++leftForRepair;
      continue;
    }
    if (recovered != 0) ++recoverFailed;
    if (after.Mixed()) {
      ++mixed;
      problems.push_back("run " + std::to_string(run) + " (" + where + "): mixed bundle, " + std::to_string(after.Old) +
                         " old, " + std::to_string(after.New) + " new, " + std::to_string(after.Neither) + " neither");
    }
    if (!after.Strays.empty()) {
      ++strayRuns;
      strays += static_cast<int>(after.Strays.size());
      problems.push_back("run " + std::to_string(run) + " (" + where + "): stray " + after.Strays.front());
    }
    // The retry: the update again from what the recovery left (nothing to do when it is r200).
    bool ok = after.IsNew();
    if (after.IsOld()) {
      ++retries;
      const bool done = RunChild(applyArgs("0"), quiet).ExitCode == 0;
      const TBundleState retried = BundleState(data);
      if (done && retried.Mixed()) {
        ++doneOverMixed;
        problems.push_back("run " + std::to_string(run) + " (" + where + "): \"Done\" over a mixed game");
      }
      ok = done && retried.IsNew() && retried.Strays.empty();
    }
    if (ok)
      ++reached;
    else
      problems.push_back("run " + std::to_string(run) + " (" + where + "): the retry did not reach r200");
    if ((run + 1) % 25 == 0) {
      std::printf("  %d runs, %.0f s: %d mixed, %d strays, %d reached r200\n", run + 1, SecondsSince(started), mixed,
                  strays, reached);
      std::fflush(stdout);
    }
  }
  Restore(data);
  const double seconds = SecondsSince(started);

  std::printf("\n");
  TTable table({"kill soak", "count"});
  table.Row({"runs (update killed with SIGKILL, recovery, check, retry)", std::to_string(aKills)});
  for (const auto& [name, count] : landed) table.Row({"  kill landed in " + name, std::to_string(count)});
  table.Row({"  runs whose kill left strays for the recovery", std::to_string(leftByKill)});
  table.Row({"recoveries that failed", std::to_string(recoverFailed)});
  table.Row({"bundles found mixed after the recovery (must be 0)", std::to_string(mixed)});
  table.Row({"stray files after the recovery (must be 0)", std::to_string(strays)});
  table.Row({"retries run (the recovery left r100)", std::to_string(retries)});
  table.Row({aAntivirus ? "runs that reached r200 (must be all but those left for the repair)"
                        : "runs that reached r200 (must be all)",
             std::to_string(reached)});
  if (aAntivirus) {
    table.Row({"runs with a staged file taken away", std::to_string(takenAway)});
    table.Row({"  of them during a commit that was not killed", std::to_string(takenInCommit)});
    table.Row({"  games left mixed by it, the failure offering the repair", std::to_string(leftForRepair)});
    table.Row({"\"Done\" (or a finished recovery) over a mixed game (must be 0)", std::to_string(doneOverMixed)});
    table.Row({"mixed games left without an offer to repair (must be 0)", std::to_string(mixedWithoutOffer)});
  }
  table.Print();
  for (const std::string& problem : problems) std::printf("  %s\n", problem.c_str());
  const bool whole = mixed == 0 && strays == 0 && reached + leftForRepair == aKills && recoverFailed == 0 &&
                     doneOverMixed == 0 && mixedWithoutOffer == 0;
  std::printf("%.0f s for the soak; %s\n", seconds, whole ? "all runs whole" : "FAILED");
  return whole ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc >= 4 && argc <= 6 && mode == "--apply")
      return ApplyOnce(argv[2], argv[3], argc >= 5 ? std::atoll(argv[4]) : 0, argc == 6 ? std::atoi(argv[5]) : 0);
    if (argc == 3 && mode == "--recover") return RecoverOnce(argv[2]);
    if ((argc == 3 || argc == 4) && mode == "--chain") return ChainBenchmark(argv[2], argc == 4 ? std::max(1, std::atoi(argv[3])) : 3);
    if ((argc == 3 || argc == 4) && (mode == "--soak" || mode == "--soak-antivirus"))
      return Soak(argv[2], argc == 4 ? std::max(1, std::atoi(argv[3])) : 200, mode == "--soak-antivirus");
    if (argc < 2 || argv[1][0] == '-') {
      std::fprintf(stderr, "usage: update_bench <data folder> [runs] | --chain <data folder> [runs] | --soak[-antivirus] <data folder> [kills]\n");
      return 2;
    }
    return Benchmark(argv[1], argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "update_bench: %s\n", e.what());
    return 1;
  }
}
