// Patchmaker benchmark: patches between two releases of real programs (typescript 5.3.3 ->
// 5.4.2, three 0.160.0 -> 0.161.0), zipped as "Stonemoor Alpha r100.zip" and "r200.zip" by
// fetch-build-pairs. The real Launcher.exe makes each patch without a display, as on a build
// server; the phases come from the times its log lines arrive. Beside it, a reference made of the
// same steps with Debian's tools, each a process: 7zz x of both builds, diff -rq to compare,
// xdelta3 -9 (or zstd --patch-from -19) of every changed file, cp of the added files, 7zz a -tzip.
//
//   patchmaker_bench <data folder> [runs]   prints the tables; runs defaults to 3
//   patchmaker_bench --workers <data folder> [runs] [files]
//                                           the workers: generated builds (2,000 and 8,000 files,
//                                           500 MB each, made once), the default workers beside
//                                           one worker (RV_PATCHMAKER_WORKERS=1), runs alternating,
//                                           with the phases of each; runs defaults to 3; files
//                                           (2000 or 8000) measures one pair only
// Run it from the folder of Launcher.exe and hdiffz.dll.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "RV_Files.h"
#include "RV_GameVersion.h"
#include "RV_Utils.h"
#include "RVTestSupport.h"
#include "bench_support.h"

using namespace RVBench;
namespace fs = std::filesystem;

namespace {

// RunPatchmaker hands Launcher.exe the r200 archive alone, so the r100 archive has to lie in the
// same folder under this name for the program to find. kPatchArchive is the name under which the
// result is expected; a change to the two revisions must be carried into it.
const char* const kOldArchive = "Stonemoor Alpha r100.zip";
const char* const kNewArchive = "Stonemoor Alpha r200.zip";
const char* const kPatchArchive = "Stonemoor Alpha r100-r200.zip";

// Name is also the folder name below patchmaker/, patchmaker-reference/ and builds/, while Old and
// New are just printed in the heading.
struct TPair {
  std::string Name, Old, New;
};
const TPair kPairs[] = {{"typescript", "5.3.3", "5.4.2"}, {"three", "0.160.0", "0.161.0"}};

// rfind from position 0 can match at the very start alone, so a long line is not searched through.
bool StartsWith(const std::string& aText, const std::string& aHead) { return aText.rfind(aHead, 0) == 0; }

// ---------------------------------------------------------------------------------------------
// The patchmaker: Launcher.exe in a child process

struct TMakerRun {
  double Startup = 0, Unpack = 0, CompareAndDiff = 0, DiffCreate = 0, DiffVerify = 0, RemoveTrees = 0, Pack = 0,
         Finish = 0, ToDone = 0, Total = 0, Cpu = 0;
  // The first is sampled from the Launcher.exe process while it runs, the second is the peak that
  // RunChild reports when the child has ended.
  double OwnPeakMiB = 0, PeakWithChildrenMiB = 0;
  int64_t ArchiveBytes = 0;
  std::string Archive;  // its bytes, when asked for
  int Operations = 0, Adds = 0, Deletes = 0, Patches = 0;
};

// Milliseconds of an adapter line "  .. created 1.2mb in 345ms".
double AdapterMs(const std::string& aLine) {
  // The last " in " is taken, and 4 skips its four characters. For "  .. created 1.2mb in 345ms"
  // atof starts at "345ms", stops at the "m" and gives 345. A line without " in " counts as 0.
  const size_t in = aLine.rfind(" in ");
  return in == std::string::npos ? 0 : std::atof(aLine.c_str() + in + 4);
}

// aWorkers from 1 on: RV_PATCHMAKER_WORKERS; 0: the default (one per processor).
TMakerRun RunPatchmaker(const std::string& aWorkFolder, int aWorkers = 0, bool aKeepArchive = false) {
  // The variable is set in this process for the child to inherit. For 0 it is removed, as a value
  // left in the caller's shell would otherwise replace the default that is to be measured. It is
  // removed again after the run, so that no later run inherits it.
  if (aWorkers > 0)
    ::setenv("RV_PATCHMAKER_WORKERS", std::to_string(aWorkers).c_str(), 1);
  else
    ::unsetenv("RV_PATCHMAKER_WORKERS");
  const std::string archive = aWorkFolder + kPatchArchive;
  // A patch left by an earlier run would let the check for the archive after the run pass although
  // this run had made none.
  fs::remove(archive);
  std::map<std::string, double> at;  // first arrival of each marker line
  TMakerRun run;
  std::string lastLines;
  TChildOptions options;
  options.WorkingFolder = RVFiles::ExecutableFolder();
  options.UnsetVariables = {"DISPLAY", "WAYLAND_DISPLAY"};  // no display: the headless tool run
  // Called for each log line with its arrival time, counted from the child's start. Markers are
  // matched by their beginning, since paths or names may follow, and a repeated marker keeps its
  // first time.
  options.OnLine = [&](const std::string& aLine, double aSeconds) {
    for (const char* marker : {"Unpacking new build to", "Fixed new path to", "Creating patch folder",
                               "Deleting version folders", "Packaging ", "Deleting patch folder", "Done!"})
      if (StartsWith(aLine, marker) && !at.count(marker)) at[marker] = aSeconds;
    // The program's self-test logs the same kind of line before "Creating patch folder", so lines
    // before that marker are left out. The marker loop above must run first for that test. A line
    // ending in "345ms" adds 0.345 s.
    if (StartsWith(aLine, "  .. created ") && at.count("Creating patch folder")) {
      run.DiffCreate += AdapterMs(aLine) / 1000.0;
    }
    // After the self-test, every creation is a diff of the patch, every application its check.
    if (StartsWith(aLine, "  .. applied ") && at.count("Creating patch folder")) run.DiffVerify += AdapterMs(aLine) / 1000.0;
    // Script lines, "add     :  ..." and the like, are logged once the trees are compared.
    const std::string keyword = aLine.substr(0, aLine.find(' '));
    // The keyword is the text before the first space, so "add     :  data/x" gives "add". The " :
    // " must be there too, which keeps out other log lines that merely begin with one of these
    // words.
    if ((keyword == "add" || keyword == "del" || keyword == "patch") && aLine.find(" :  ") != std::string::npos) {
      ++run.Operations;
      run.Adds += keyword == "add";
      run.Deletes += keyword == "del";
      run.Patches += keyword == "patch";
    }
    // The older text is cut to its last 2000 characters and the new line is kept whole. With 2100
    // characters held, substr starts at 100. This bounds the memory while an error message still
    // shows how the run ended.
    lastLines = (lastLines + aLine + "\n").substr(lastLines.size() > 2000 ? lastLines.size() - 2000 : 0);
  };
  // The largest sample is kept, so the figure does not depend on which tick comes last.
  options.OnTick = [&](pid_t aPid) { run.OwnPeakMiB = std::max(run.OwnPeakMiB, ProcessPeakMiB(aPid)); };
  const TChildRun child = RunChild({RVFiles::ExecutableFolder() + "Launcher.exe", aWorkFolder + kNewArchive}, options);
  ::unsetenv("RV_PATCHMAKER_WORKERS");
  // Gives the arrival time of a marker, and throws when it did not come. Without the throw, at[]
  // would insert a 0 and the phases would come out as nonsense, for example after a log line was
  // reworded.
  const auto mark = [&](const char* aMarker) {
    if (!at.count(aMarker)) throw std::runtime_error(std::string("no \"") + aMarker + "\" line; the run ended with:\n" + lastLines);
    return at[aMarker];
  };
  // Comes before the first use of mark, so that a failed run is reported with its exit code and
  // not as a missing marker line.
  if (child.ExitCode != 0 || !fs::exists(archive))
    throw std::runtime_error("the patchmaker failed (exit code " + std::to_string(child.ExitCode) + "):\n" + lastLines);
  run.Startup = mark("Unpacking new build to");
  run.Unpack = mark("Fixed new path to") - mark("Unpacking new build to");
  run.CompareAndDiff = mark("Deleting version folders") - mark("Creating patch folder");
  run.RemoveTrees = mark("Packaging ") - mark("Deleting version folders");
  run.Pack = mark("Deleting patch folder") - mark("Packaging ");
  run.ToDone = mark("Done!");
  run.Finish = run.ToDone - mark("Deleting patch folder");
  run.Total = child.Seconds;
  run.Cpu = child.CpuSeconds;
  run.PeakWithChildrenMiB = child.PeakMiB;
  run.ArchiveBytes = static_cast<int64_t>(fs::file_size(archive));
  // The next run deletes the file, so a caller that compares archives between runs needs the bytes
  // in memory.
  if (aKeepArchive) run.Archive = RVTest::ReadFile(archive);
  return run;
}

// ---------------------------------------------------------------------------------------------
// The reference: the same steps with Debian's tools

struct TTreeDiff {
  // Deleted files are just counted, because the reference needs no command for them; the two lists
  // feed the diff tool and cp.
  std::vector<std::string> Changed, Added;  // relative paths of files
  int Deleted = 0;
};

// Gives paths relative to aRoot, so that the sets of two trees can be compared directly. Being
// sorted, they also give the reference the same order of work on each run. Folders are skipped, so
// an empty one leaves no trace here.
std::set<std::string> FilesBelow(const std::string& aRoot) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(aRoot))
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), aRoot).string());
  return files;
}

// Both roots must end with a slash, as the relative path is appended to them as it is. Contents
// are read just for files present on both sides.
TTreeDiff CompareTrees(const std::string& aOld, const std::string& aNew) {
  TTreeDiff d;
  const std::set<std::string> oldFiles = FilesBelow(aOld), newFiles = FilesBelow(aNew);
  for (const auto& f : newFiles) {
    if (!oldFiles.count(f))
      d.Added.push_back(f);
    else if (!FilesEqual(aOld + f, aNew + f))
      d.Changed.push_back(f);
  }
  for (const auto& f : oldFiles) d.Deleted += !newFiles.count(f);
  return d;
}

// Seconds of each step as its child processes took them; work done inside the benchmark itself,
// such as CompareTrees, is in none of them. PeakMiB covers all steps, DiffPeakMiB the diff tool
// alone.
struct TRefRun {
  double Unpack = 0, Compare = 0, Diff = 0, CopyAdded = 0, Pack = 0, PeakMiB = 0, DiffPeakMiB = 0;
  int64_t ArchiveBytes = 0, DiffBytes = 0;
  double Total() const { return Unpack + Compare + Diff + CopyAdded + Pack; }
};

// Runs one command of the reference and returns its seconds, which the caller puts into the right
// phase, while the memory peak goes straight into Run. Run is a reference, so the TRefRun must
// outlive this object.
struct TStep {
  TRefRun& Run;
  // aPeakMiB, when given, also keeps the largest peak of the steps it is given to.
  double Step(const std::vector<std::string>& aArgs, std::initializer_list<int> aAccepted = {0},
              const std::string& aFolder = "", double* aPeakMiB = nullptr) {
    TChildOptions options;
    options.WorkingFolder = aFolder;
    options.KeepErrors = false;  // zstd gives advice on standard error at every -19
    const TChildRun child = RunChild(aArgs, options);
    // An exit code outside aAccepted ends the benchmark by an exception, since the time of a
    // failed step would make the reference look faster than it is.
    if (std::find(aAccepted.begin(), aAccepted.end(), child.ExitCode) == aAccepted.end())
      throw std::runtime_error(aArgs[0] + " failed with exit code " + std::to_string(child.ExitCode));
    Run.PeakMiB = std::max(Run.PeakMiB, child.PeakMiB);
    if (aPeakMiB) *aPeakMiB = std::max(*aPeakMiB, child.PeakMiB);
    return child.Seconds;
  }
};

enum class TDiffTool { dtXdelta3, dtZstd };

// Makes one patch in aScratch and returns its figures. The patch files, the copied files and the
// archive stay there afterwards; the next call or Benchmark removes them. Both folder arguments
// must end with a slash.
TRefRun RunReference(const std::string& aWorkFolder, const std::string& aScratch, TDiffTool aTool) {
  TRefRun run;
  TStep s{run};
  // The scratch folder is shared by both diff tools. Patches of the previous run would be packed
  // again, and "7zz a" would add to an existing patch.zip instead of making a new one.
  fs::remove_all(aScratch);
  fs::create_directories(aScratch);
  const std::string oldTree = aScratch + "old/", newTree = aScratch + "new/", patch = aScratch + "patch/";
  run.Unpack = s.Step({"7zz", "x", aWorkFolder + kOldArchive, "-o" + oldTree, "-y"}) +
               s.Step({"7zz", "x", aWorkFolder + kNewArchive, "-o" + newTree, "-y"});
  // diff -rq ends with 1 when the trees differ.
  run.Compare = s.Step({"diff", "-rq", oldTree, newTree}, {0, 1});
  // diff -rq above is the step that is timed; this second comparison, outside the timing, yields
  // the lists of files in a form the next steps can use.
  const TTreeDiff d = CompareTrees(oldTree, newTree);
  // Each changed file gets a process of its own, so the start of the tool counts in Diff for every
  // one. The parent folder is made first because the tools write into an existing folder only.
  for (const auto& f : d.Changed) {
    fs::create_directories(fs::path(patch + f).parent_path());
    const std::vector<std::string> args =
        aTool == TDiffTool::dtXdelta3
            ? std::vector<std::string>{"xdelta3", "-9", "-e", "-f", "-s", oldTree + f, newTree + f, patch + f + ".patch"}
            : std::vector<std::string>{"zstd", "-q", "-f", "-19", "--patch-from=" + oldTree + f, newTree + f, "-o",
                                       patch + f + ".patch"};
    run.Diff += s.Step(args, {0}, "", &run.DiffPeakMiB);
    run.DiffBytes += static_cast<int64_t>(fs::file_size(patch + f + ".patch"));
  }
  // Needed when no file changed: the loop above has then created nothing, and cp wants an existing
  // target folder.
  fs::create_directories(patch);
  if (!d.Added.empty()) {
    // --parents rebuilds the folders of each relative path below the target. For this cp has to
    // run inside newTree, and patch must be an absolute path, as a relative one would be looked up
    // in newTree.
    std::vector<std::string> args{"cp", "--parents"};
    args.insert(args.end(), d.Added.begin(), d.Added.end());
    args.push_back(patch);
    run.CopyAdded = s.Step(args, {0}, newTree);
  }
  const std::string archive = aScratch + "patch.zip";
  // With the wildcard the entries are stored from the contents of the patch folder on, without the
  // folder's own name in front.
  run.Pack = s.Step({"7zz", "a", "-tzip", archive, patch + "*"});
  run.ArchiveBytes = static_cast<int64_t>(fs::file_size(archive));
  return run;
}

// ---------------------------------------------------------------------------------------------

void Benchmark(const std::string& aData, const TPair& aPair, int aRuns) {
  // The two folders are kept apart because RunReference wipes its scratch folder, while work holds
  // the input archives.
  const std::string work = aData + "patchmaker/" + aPair.Name + "/";
  const std::string scratch = aData + "patchmaker-reference/" + aPair.Name + "/";
  // The patchmaker reads revisions from the whole path: the folder must carry none.
  const TRVGameVersion inPath = TRVGameVersion::NewFromString(work);
  // A revision in the path, as in "/data/r12/", could be taken for that of a build, so the
  // benchmark stops before it starts the program.
  if (inPath.Branch != TRVGameBranch::gbUnknown || RVFiles::ExpandFileName(work).find("wip") != std::string::npos)
    throw std::runtime_error("the working folder's path must hold no \"r\" + digits and no \"wip\": " + work);
  for (const char* name : {kOldArchive, kNewArchive})
    if (!RVFiles::FileExists(work + name)) throw std::runtime_error(work + name + " is missing; run fetch-build-pairs");

  // Uses the unpacked trees below builds/, not the archives, and serves the counts in the heading
  // alone.
  const TTreeDiff d = CompareTrees(aData + "builds/" + aPair.Name + "/old/", aData + "builds/" + aPair.Name + "/new/");
  std::vector<TMakerRun> maker;
  std::vector<TRefRun> xdelta, zstd;
  RunPatchmaker(work);  // warms the caches (the archives, the program, 7-Zip); not counted
  // The three take turns, so a slow change in the machine's load falls on all of them and not on
  // one.
  for (int run = 0; run < aRuns; ++run) {
    maker.push_back(RunPatchmaker(work));
    xdelta.push_back(RunReference(work, scratch, TDiffTool::dtXdelta3));
    zstd.push_back(RunReference(work, scratch, TDiffTool::dtZstd));
  }
  fs::remove_all(scratch);

  const TMakerRun& first = maker.front();
  std::printf("\n%s %s -> %s: %s (%s) -> %s (%s); %zu files changed, %zu added, %d deleted\n", aPair.Name.c_str(),
              aPair.Old.c_str(), aPair.New.c_str(), kOldArchive,
              MiB(static_cast<double>(fs::file_size(work + kOldArchive))).c_str(), kNewArchive,
              MiB(static_cast<double>(fs::file_size(work + kNewArchive))).c_str(), d.Changed.size(), d.Added.size(),
              d.Deleted);
  std::printf("patch script: %d operations (%d patches, %d adds of files and folders, %d deletes); %d runs, the "
              "patchmaker's after one warm-up\n\n",
              first.Operations, first.Patches, first.Adds, first.Deletes, aRuns);

  TTable table({"seconds (median of runs)", "patchmaker", "xdelta3 ref", "zstd ref", "min..max patchmaker"});
  // The reference cells arrive as finished text, so that "-" can stand where the reference has no
  // such phase. The spread is shown for the patchmaker alone.
  const auto row = [&](const std::string& aName, TFigures aMaker, const std::string& aX, const std::string& aZ) {
    table.Row({aName, Fixed(aMaker.Median, 2), aX, aZ, Fixed(aMaker.Min, 2) + ".." + Fixed(aMaker.Max, 2)});
  };
  const auto ref = [](const std::vector<TRefRun>& aRuns, auto aField) { return Fixed(Of(aRuns, aField).Median, 2); };
  row("start-up (load and self-test of hdiffz.dll, search)", Of(maker, [](auto& r) { return r.Startup; }), "-", "-");
  row("unpack both builds (7zz x)", Of(maker, [](auto& r) { return r.Unpack; }),
      ref(xdelta, [](auto& r) { return r.Unpack; }), ref(zstd, [](auto& r) { return r.Unpack; }));
  // Between its two markers the patchmaker compares, diffs and copies added files, so the
  // reference's three separate steps are added up to match. They are added within each run, before
  // the median is taken.
  row("compare + diff, of which:", Of(maker, [](auto& r) { return r.CompareAndDiff; }),
      ref(xdelta, [](auto& r) { return r.Compare + r.Diff + r.CopyAdded; }),
      ref(zstd, [](auto& r) { return r.Compare + r.Diff + r.CopyAdded; }));
  row("  diff creation", Of(maker, [](auto& r) { return r.DiffCreate; }), ref(xdelta, [](auto& r) { return r.Diff; }),
      ref(zstd, [](auto& r) { return r.Diff; }));
  row("  diff verification (applying each new diff; whole ms)", Of(maker, [](auto& r) { return r.DiffVerify; }), "-", "-");
  row("  compare, hashes, copies of added files", Of(maker, [](auto& r) { return r.CompareAndDiff - r.DiffCreate - r.DiffVerify; }),
      ref(xdelta, [](auto& r) { return r.Compare + r.CopyAdded; }), ref(zstd, [](auto& r) { return r.Compare + r.CopyAdded; }));
  row("delete unpacked builds", Of(maker, [](auto& r) { return r.RemoveTrees; }), "-", "-");
  row("pack (7zz a -tzip)", Of(maker, [](auto& r) { return r.Pack; }), ref(xdelta, [](auto& r) { return r.Pack; }),
      ref(zstd, [](auto& r) { return r.Pack; }));
  row("delete patch folder, \"Done!\"", Of(maker, [](auto& r) { return r.Finish; }), "-", "-");
  row("total without the 3 s pause (start -> \"Done!\")", Of(maker, [](auto& r) { return r.ToDone; }),
      ref(xdelta, [](auto& r) { return r.Total(); }), ref(zstd, [](auto& r) { return r.Total(); }));
  row("total with the pause (process end)", Of(maker, [](auto& r) { return r.Total; }), "-", "-");
  table.Print();

  // Archive sizes come from the first counted run of each kind; times further down are medians,
  // and memory peaks the largest of the runs.
  const double x = static_cast<double>(xdelta.front().ArchiveBytes), z = static_cast<double>(zstd.front().ArchiveBytes);
  const double ours = static_cast<double>(first.ArchiveBytes);
  std::printf("\narchive: patchmaker %s; xdelta3 reference %s (diffs %s); zstd reference %s (diffs %s)\n",
              KiB(ours).c_str(), KiB(x).c_str(), KiB(static_cast<double>(xdelta.front().DiffBytes)).c_str(),
              KiB(z).c_str(), KiB(static_cast<double>(zstd.front().DiffBytes)).c_str());
  std::printf("peak memory: Launcher.exe %s MiB (with its 7-Zip children %s MiB); xdelta3 %s MiB, zstd %s MiB, "
              "any reference step at most %s MiB\n",
              Fixed(Of(maker, [](auto& r) { return r.OwnPeakMiB; }).Max).c_str(),
              Fixed(Of(maker, [](auto& r) { return r.PeakWithChildrenMiB; }).Max).c_str(),
              Fixed(Of(xdelta, [](auto& r) { return r.DiffPeakMiB; }).Max).c_str(),
              Fixed(Of(zstd, [](auto& r) { return r.DiffPeakMiB; }).Max).c_str(),
              Fixed(std::max(Of(xdelta, [](auto& r) { return r.PeakMiB; }).Max, Of(zstd, [](auto& r) { return r.PeakMiB; }).Max)).c_str());
  // The limit follows the better of the two tools. With references of 800 and 1000 KiB it is 1.25
  // x 800 = 1000 KiB, and an archive of 920 KiB prints 1.15 x and "within".
  const double smaller = std::min(x, z);
  std::printf("target: archive no larger than 1.25 x the smaller reference -> %.2f x -> %s\n", ours / smaller,
              ours <= 1.25 * smaller ? "within" : "OVER");
  // The same target is judged twice. With 12 s to "Done!", 15 s to the end of the process and 9 s
  // for xdelta3, it prints 1.33 x (within) and 1.67 x (OVER).
  const double timeOurs = Of(maker, [](auto& r) { return r.ToDone; }).Median;
  const double timeOursPause = Of(maker, [](auto& r) { return r.Total; }).Median;
  const double timeX = Of(xdelta, [](auto& r) { return r.Total(); }).Median;
  std::printf("target: total time no worse than 1.5 x the xdelta3 reference -> %.2f x without the pause (%s), "
              "%.2f x with it (%s)\n",
              timeOurs / timeX, timeOurs <= 1.5 * timeX ? "within" : "OVER", timeOursPause / timeX,
              timeOursPause <= 1.5 * timeX ? "within" : "OVER");
}

// ---------------------------------------------------------------------------------------------
// The workers: generated builds, the default workers beside one

class TRandom {
public:
  // A SplitMix64 generator: the same seed gives the same sequence. With the number ranges made
  // here too, and not by the distributions of <random>, the generated builds do not depend on the
  // standard library in use.
  explicit TRandom(uint64_t aSeed) : fState(aSeed) {}
  uint64_t Next() {
    uint64_t z = (fState += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A number from 0 to aLimit - 1. aLimit must not be 0, as the remainder would then be undefined.
  uint64_t Below(uint64_t aLimit) { return Next() % aLimit; }
  // Shifting by 11 leaves the upper 53 of 64 bits, which a double holds exactly; divided by 2^53
  // they give a value from 0 up to but not including 1.
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

private:
  uint64_t fState;
};

// Packed data (random bytes) or text (words), half of the files each.
std::string Content(size_t aSize, uint64_t aSeed, bool aText) {
  static const char* const kWords[] = {"stone", "moor", "actor", "mesh", "0.25", "light", "=", "true", "{", "}",
                                       "\n", "quest", "item", "12", "north", "gate", "texture", "sound", "id"};
  TRandom random(aSeed);
  std::string bytes;
  // The loop appends whole words and may pass aSize by a few bytes before resize cuts them off:
  // for 10 random bytes it grows to 8, then 16, then is cut to 10. The 16 spare bytes avoid a
  // reallocation for that.
  bytes.reserve(aSize + 16);
  while (bytes.size() < aSize) {
    if (aText) {
      bytes += kWords[random.Below(sizeof kWords / sizeof kWords[0])];
      bytes += ' ';
    } else {
      const uint64_t word = random.Next();
      bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
  }
  bytes.resize(aSize);
  return bytes;
}

// A new revision: scattered byte changes, a block removed, a block inserted.
std::string Edited(std::string aOld, uint64_t aSeed) {
  // aOld must not be empty, because its size is the limit given to Below. The removed block is
  // 1024 bytes, or an eighth of a file below 8 KiB: 256 bytes of 2048. At most an eighth goes, so
  // something is left to insert into; the + 1 allows the block at the very end.
  TRandom random(aSeed);
  for (int i = 0; i < 40; ++i) aOld[random.Below(aOld.size())] = static_cast<char>(random.Next());
  aOld.erase(random.Below(aOld.size()), std::min<size_t>(1024, aOld.size() / 8));
  aOld.insert(random.Below(aOld.size() + 1), Content(4096, aSeed + 1, false));
  return aOld;
}

// Two builds of aFiles files and 500 MB, zipped with 7-Zip: ten large packs of 4 to 22 MB, the rest
// from 2 kB on, log-uniform; 5 % changed (the largest pack among them), 1 % added, 1 % deleted.
void GenerateBuilds(const std::string& aWork, int aFiles) {
  std::printf("generating %d-file builds (once) in %s ...\n", aFiles, aWork.c_str());
  std::fflush(stdout);
  // Clears away what an interrupted generation may have left.
  fs::remove_all(aWork);
  const std::string oldTree = aWork + "tree-old/", newTree = aWork + "tree-new/";
  TRandom random(20261217 + static_cast<uint64_t>(aFiles));
  struct TSpec {
    std::string Path;
    double Size;
    bool Text;
  };
  std::vector<TSpec> files;
  const char* const kAreas[] = {"data/maps", "data/textures", "data/sounds", "data/models", "data/ui", "bin"};
  double fixed = 0, spread = 0;
  for (int i = 0; i < aFiles; ++i) {
    // The area changes with each file, the set with every sixth. For 2000 files there are 2000 /
    // 60 = 33 sets, and file 200 goes to data/sounds/set0, as 200 % 6 = 2 and 200 / 6 % 33 = 0.
    // aFiles must be at least 60, or the remainder is taken by zero.
    const std::string folder = std::string(kAreas[i % 6]) + "/set" + std::to_string(i / 6 % (aFiles / 60));
    // 512 to the power of 0..1 spreads the small files evenly over the orders of magnitude, from 2
    // KiB to 1 MiB before scaling.
    const double size = i < 10 ? 4e6 + 2e6 * i : 2048.0 * std::pow(512.0, random.Unit());
    (i < 10 ? fixed : spread) += size;
    files.push_back({folder + "/asset_" + std::to_string(i) + (i % 2 ? ".pak" : ".txt"), size, i % 2 == 0});
  }
  // The ten large packs keep their 130 MB, and the others are scaled to share the remaining 370
  // MB. If they drew 740 MB, scale is 0.5 and a 2048-byte file becomes 1024. The floor of 1 byte
  // keeps files non-empty, which Edited relies on.
  const double scale = (500e6 - fixed) / spread;
  for (size_t i = 10; i < files.size(); ++i) files[i].Size = std::max(1.0, files[i].Size * scale);
  // Index 9 is the 22 MB pack. A set ignores a number drawn twice, so the loops go on until the
  // counts are reached: 100 changed and 20 deleted of 2000. A file already marked as changed is
  // not taken for deletion.
  std::set<size_t> changed{9}, deleted;
  while (static_cast<int>(changed.size()) < aFiles * 5 / 100) changed.insert(random.Below(files.size()));
  while (static_cast<int>(deleted.size()) < aFiles / 100) {
    const size_t pick = random.Below(files.size());
    if (!changed.count(pick)) deleted.insert(pick);
  }
  // Contents are made one file at a time, so the 500 MB are not held in memory together. The seeds
  // come from the index, which makes the contents repeatable.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string old = Content(static_cast<size_t>(files[i].Size), 1000 + i, files[i].Text);
    RVTest::WriteFile(oldTree + files[i].Path, old);
    if (deleted.count(i)) continue;
    RVTest::WriteFile(newTree + files[i].Path, changed.count(i) ? Edited(old, 9000 + i) : old);
  }
  // The added files come on top of the 500 MB: 20 for 2000 files, with sizes from the same spread
  // and scale as the small ones. Odd ones are text in data/dlc, even ones random bytes in bin.
  for (int i = 0; i < aFiles / 100; ++i)
    RVTest::WriteFile(newTree + (i % 2 ? "data/dlc/new_" : "bin/new_") + std::to_string(i),
                      Content(static_cast<size_t>(2048.0 * std::pow(512.0, random.Unit()) * scale), 5000 + i, i % 2));
  RVTest::WriteFile(oldTree + "version", "r100\r\n");
  RVTest::WriteFile(newTree + "version", "r200\r\n");
  // 7zz runs inside the tree and packs ".", so the entries start at the root of the build. aWork
  // must be absolute for that, as the archive's path is resolved from there.
  for (const auto& [tree, archive] : {std::pair{oldTree, kOldArchive}, std::pair{newTree, kNewArchive}}) {
    TChildOptions options;
    options.WorkingFolder = tree;
    if (RunChild({"7zz", "a", "-tzip", aWork + archive, ".", "-bso0", "-bsp0"}, options).ExitCode != 0)
      throw std::runtime_error("7zz could not pack " + tree);
  }
  fs::remove_all(oldTree);
  fs::remove_all(newTree);
  // Written last, after both archives are packed: BenchmarkWorkers takes this file as the sign
  // that the builds can be used again, and generates them anew without it.
  RVTest::WriteFile(aWork + "complete", "");
}

void BenchmarkWorkers(const std::string& aData, int aRuns, int aOnlyFiles) {
  // hardware_concurrency may return 0 when the number is unknown. The value goes into the headings
  // only; how many workers the default means is decided by Launcher.exe.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  std::printf("Patchmaker workers (Launcher.exe without a display, %u processors); load average %s\n", processors,
              LoadAverage().c_str());
  for (const int files : {2000, 8000}) {
    if (aOnlyFiles && files != aOnlyFiles) continue;
    const std::string work = aData + "patchmaker-workers/files" + std::string(files == 2000 ? "A" : "B") + "/";
    if (!fs::exists(work + "complete")) GenerateBuilds(work, files);
    RunPatchmaker(work, 0);  // warms the caches; not counted
    std::vector<TMakerRun> one, many;
    const std::string loadBefore = LoadAverage();
    // Alternating, so that the load of the machine weighs on both alike.
    for (int run = 0; run < aRuns; ++run) {
      // Both calls keep the archive's bytes for the comparison below, so the memory needed here
      // grows with the number of runs.
      one.push_back(RunPatchmaker(work, 1, true));
      many.push_back(RunPatchmaker(work, 0, true));
    }
    std::printf("\n%d files, %s -> %s; %d runs each, alternating; load average before %s, after %s\n", files,
                MiB(static_cast<double>(fs::file_size(work + kOldArchive))).c_str(),
                MiB(static_cast<double>(fs::file_size(work + kNewArchive))).c_str(), aRuns, loadBefore.c_str(),
                LoadAverage().c_str());
    TTable table({"median of " + std::to_string(aRuns), "1 worker", std::to_string(processors) + " workers (default)", "ratio"});
    // The ratio is the default's median over that of one worker: 6 s against 10 s prints 0.60, so
    // for times a value below 1 is a gain. A phase whose median is 0 gets "-" instead of a
    // division by zero.
    const auto row = [&](const std::string& aName, auto aField, int aDecimals = 2) {
      const double a = Of(one, aField).Median, b = Of(many, aField).Median;
      table.Row({aName, Fixed(a, aDecimals), Fixed(b, aDecimals), a > 0 ? Fixed(b / a, 2) : "-"});
    };
    row("start-up (load and self-test of hdiffz.dll, search)", [](auto& r) { return r.Startup; });
    row("unpack both builds (7zz x)", [](auto& r) { return r.Unpack; });
    row("compare, diff, results (to \"Deleting version folders\")", [](auto& r) { return r.CompareAndDiff; });
    // The single times are added up although diffs may run side by side, so with several workers
    // this sum can be larger than the elapsed time in the row above.
    row("  of it diff creation (sum over the diffs)", [](auto& r) { return r.DiffCreate; });
    row("  of it diff verification (sum over the diffs)", [](auto& r) { return r.DiffVerify; });
    row("delete unpacked builds (to \"Packaging\")", [](auto& r) { return r.RemoveTrees; });
    row("pack (7zz a -tzip, to \"Deleting patch folder\")", [](auto& r) { return r.Pack; });
    row("delete patch folder, \"Done!\"", [](auto& r) { return r.Finish; });
    row("wall s (process, with 7-Zip)", [](auto& r) { return r.Total; });
    row("CPU s (with 7-Zip)", [](auto& r) { return r.Cpu; });
    // 30 s of CPU in 12 s of elapsed time make 2.5 cores. The quotient is taken per run, then its
    // median.
    row("cores busy on average (CPU / wall)", [](auto& r) { return r.Cpu / r.Total; });
    table.Print();
    TTable peaks({"peak MiB (largest of runs)", "1 worker", std::to_string(processors) + " workers (default)"});
    peaks.Row({"Launcher.exe", Fixed(Of(one, [](auto& r) { return r.OwnPeakMiB; }).Max),
               Fixed(Of(many, [](auto& r) { return r.OwnPeakMiB; }).Max)});
    peaks.Row({"any of its processes", Fixed(Of(one, [](auto& r) { return r.PeakWithChildrenMiB; }).Max),
               Fixed(Of(many, [](auto& r) { return r.PeakWithChildrenMiB; }).Max)});
    peaks.Print();
    bool identical = true;
    // The first archive of one worker is the yardstick for all the others. Going over the
    // one-worker runs as well shows a difference that does not come from the number of workers.
    for (const auto& r : many) identical = identical && r.Archive == one.front().Archive;
    for (const auto& r : one) identical = identical && r.Archive == one.front().Archive;
    // Total includes the pause after "Done!", which is the same for both and draws the ratio
    // towards 1: 10 s against 20 s of work would be 0.50, but with 3 s more on each side it is 13
    // / 23 = 0.57.
    const double ratio = Of(many, [](auto& r) { return r.Total; }).Median / Of(one, [](auto& r) { return r.Total; }).Median;
    const double cores = Of(many, [](auto& r) { return r.Cpu / r.Total; }).Median;
    const double peak = Of(many, [](auto& r) { return r.OwnPeakMiB; }).Max;
    // The small pair's target is the larger ratio: its fixed costs (start, pack) weigh more.
    const double target = files == 2000 ? 0.7 : 0.6;
    // One printed line is put together from three calls; the bracket opened here is closed by the
    // last. A missed target is reported in the text alone and does not change the exit code.
    std::printf("target: wall at most %.1f x one worker's -> %.2f x (%s", target, ratio, ratio <= target ? "met" : "MISSED");
    if (ratio > target) std::printf(" by %.2f x; see the phases above and bench/README.md", ratio - target);
    std::printf("); at least 1.8 cores busy -> %.2f (%s); peak under 300 MiB -> %.0f MiB (%s); archive the same with "
                "any workers -> %s\n",
                cores, cores >= 1.8 ? "met" : "MISSED", peak, peak < 300 ? "met" : "MISSED",
                identical ? "byte for byte (met)" : "DIFFERENT");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--workers") {
    try {
      // The trailing delimiter is required, as the folders below are made by appending to this
      // string.
      const std::string data = RVFiles::IncludeTrailingDelimiter(RVFiles::ExpandFileName(argv[2]));
      // atoi gives 0 for text that is no number. For the runs this becomes 1, since the tables
      // need at least one run; for the files 0 means both pairs.
      BenchmarkWorkers(data, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3, argc > 4 ? std::atoi(argv[4]) : 0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "patchmaker_bench: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: patchmaker_bench <data folder> [runs] | --workers <data folder> [runs] [files]\n");
    return 2;
  }
  try {
    const std::string data = RVFiles::IncludeTrailingDelimiter(RVFiles::ExpandFileName(argv[1]));
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::printf("Patchmaker benchmark (Launcher.exe without a display); load average %s\n", LoadAverage().c_str());
    // An exception from one pair ends the loop, so the pairs after it are not measured and the
    // exit code is 1.
    for (const TPair& pair : kPairs) Benchmark(data, pair, runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "patchmaker_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
