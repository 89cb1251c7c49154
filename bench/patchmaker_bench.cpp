// Patchmaker benchmark: patches between two releases of real programs (typescript 5.3.3 ->
// 5.4.2, three 0.160.0 -> 0.161.0), zipped as "Stonemoor Alpha r100.zip" and "r200.zip" by
// fetch-build-pairs. The real Launcher.exe makes each patch without a display, as on a build
// server; the phases come from the times its log lines arrive. Beside it, a reference made of the
// same steps with Debian's tools, each a process: 7zz x of both builds, diff -rq to compare,
// xdelta3 -9 (or zstd --patch-from -19) of every changed file, cp of the added files, 7zz a -tzip.
//
//   patchmaker_bench <data folder> [runs]   prints the tables; runs defaults to 3
// Run it from the folder of Launcher.exe and hdiffz.dll.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "RV_Files.h"
#include "RV_GameVersion.h"
#include "RV_Utils.h"
#include "bench_support.h"

using namespace RVBench;
namespace fs = std::filesystem;

namespace {

const char* const kOldArchive = "Stonemoor Alpha r100.zip";
const char* const kNewArchive = "Stonemoor Alpha r200.zip";
const char* const kPatchArchive = "Stonemoor Alpha r100-r200.zip";

struct TPair {
  std::string Name, Old, New;
};
const TPair kPairs[] = {{"typescript", "5.3.3", "5.4.2"}, {"three", "0.160.0", "0.161.0"}};

bool StartsWith(const std::string& aText, const std::string& aHead) { return aText.rfind(aHead, 0) == 0; }

// ---------------------------------------------------------------------------------------------
// The patchmaker: Launcher.exe in a child process

struct TMakerRun {
  double Startup = 0, Unpack = 0, CompareAndDiff = 0, DiffCreate = 0, DiffVerify = 0, RemoveTrees = 0, Pack = 0,
         Finish = 0, ToDone = 0, Total = 0;
  double OwnPeakMiB = 0, PeakWithChildrenMiB = 0;
  int64_t ArchiveBytes = 0;
  int Operations = 0, Adds = 0, Deletes = 0, Patches = 0;
};

// Milliseconds of an adapter line "  .. created 1.2mb in 345ms".
double AdapterMs(const std::string& aLine) {
  const size_t in = aLine.rfind(" in ");
  return in == std::string::npos ? 0 : std::atof(aLine.c_str() + in + 4);
}

TMakerRun RunPatchmaker(const std::string& aWorkFolder) {
  const std::string archive = aWorkFolder + kPatchArchive;
  fs::remove(archive);
  std::map<std::string, double> at;  // first arrival of each marker line
  TMakerRun run;
  std::string lastLines;
  TChildOptions options;
  options.WorkingFolder = RVFiles::ExecutableFolder();
  options.UnsetVariables = {"DISPLAY", "WAYLAND_DISPLAY"};  // no display: the headless tool run
  options.OnLine = [&](const std::string& aLine, double aSeconds) {
    for (const char* marker : {"Unpacking new build to", "Fixed new path to", "Creating patch folder",
                               "Deleting version folders", "Packaging ", "Deleting patch folder", "Done!"})
      if (StartsWith(aLine, marker) && !at.count(marker)) at[marker] = aSeconds;
    if (StartsWith(aLine, "  .. created ") && at.count("Creating patch folder")) {
      run.DiffCreate += AdapterMs(aLine) / 1000.0;
    }
    // After the self-test, every creation is a diff of the patch, every application its check.
    if (StartsWith(aLine, "  .. applied ") && at.count("Creating patch folder")) run.DiffVerify += AdapterMs(aLine) / 1000.0;
    // Script lines, "add     :  ..." and the like, are logged once the trees are compared.
    const std::string keyword = aLine.substr(0, aLine.find(' '));
    if ((keyword == "add" || keyword == "del" || keyword == "patch") && aLine.find(" :  ") != std::string::npos) {
      ++run.Operations;
      run.Adds += keyword == "add";
      run.Deletes += keyword == "del";
      run.Patches += keyword == "patch";
    }
    lastLines = (lastLines + aLine + "\n").substr(lastLines.size() > 2000 ? lastLines.size() - 2000 : 0);
  };
  options.OnTick = [&](pid_t aPid) { run.OwnPeakMiB = std::max(run.OwnPeakMiB, ProcessPeakMiB(aPid)); };
  const TChildRun child = RunChild({RVFiles::ExecutableFolder() + "Launcher.exe", aWorkFolder + kNewArchive}, options);
  const auto mark = [&](const char* aMarker) {
    if (!at.count(aMarker)) throw std::runtime_error(std::string("no \"") + aMarker + "\" line; the run ended with:\n" + lastLines);
    return at[aMarker];
  };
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
  run.PeakWithChildrenMiB = child.PeakMiB;
  run.ArchiveBytes = static_cast<int64_t>(fs::file_size(archive));
  return run;
}

// ---------------------------------------------------------------------------------------------
// The reference: the same steps with Debian's tools

struct TTreeDiff {
  std::vector<std::string> Changed, Added;  // relative paths of files
  int Deleted = 0;
};

std::set<std::string> FilesBelow(const std::string& aRoot) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(aRoot))
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), aRoot).string());
  return files;
}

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

struct TRefRun {
  double Unpack = 0, Compare = 0, Diff = 0, CopyAdded = 0, Pack = 0, PeakMiB = 0, DiffPeakMiB = 0;
  int64_t ArchiveBytes = 0, DiffBytes = 0;
  double Total() const { return Unpack + Compare + Diff + CopyAdded + Pack; }
};

struct TStep {
  TRefRun& Run;
  // aPeakMiB, when given, also keeps the largest peak of the steps it is given to.
  double Step(const std::vector<std::string>& aArgs, std::initializer_list<int> aAccepted = {0},
              const std::string& aFolder = "", double* aPeakMiB = nullptr) {
    TChildOptions options;
    options.WorkingFolder = aFolder;
    options.KeepErrors = false;  // zstd gives advice on standard error at every -19
    const TChildRun child = RunChild(aArgs, options);
    if (std::find(aAccepted.begin(), aAccepted.end(), child.ExitCode) == aAccepted.end())
      throw std::runtime_error(aArgs[0] + " failed with exit code " + std::to_string(child.ExitCode));
    Run.PeakMiB = std::max(Run.PeakMiB, child.PeakMiB);
    if (aPeakMiB) *aPeakMiB = std::max(*aPeakMiB, child.PeakMiB);
    return child.Seconds;
  }
};

enum class TDiffTool { dtXdelta3, dtZstd };

TRefRun RunReference(const std::string& aWorkFolder, const std::string& aScratch, TDiffTool aTool) {
  TRefRun run;
  TStep s{run};
  fs::remove_all(aScratch);
  fs::create_directories(aScratch);
  const std::string oldTree = aScratch + "old/", newTree = aScratch + "new/", patch = aScratch + "patch/";
  run.Unpack = s.Step({"7zz", "x", aWorkFolder + kOldArchive, "-o" + oldTree, "-y"}) +
               s.Step({"7zz", "x", aWorkFolder + kNewArchive, "-o" + newTree, "-y"});
  // diff -rq ends with 1 when the trees differ.
  run.Compare = s.Step({"diff", "-rq", oldTree, newTree}, {0, 1});
  const TTreeDiff d = CompareTrees(oldTree, newTree);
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
  fs::create_directories(patch);
  if (!d.Added.empty()) {
    std::vector<std::string> args{"cp", "--parents"};
    args.insert(args.end(), d.Added.begin(), d.Added.end());
    args.push_back(patch);
    run.CopyAdded = s.Step(args, {0}, newTree);
  }
  const std::string archive = aScratch + "patch.zip";
  run.Pack = s.Step({"7zz", "a", "-tzip", archive, patch + "*"});
  run.ArchiveBytes = static_cast<int64_t>(fs::file_size(archive));
  return run;
}

// ---------------------------------------------------------------------------------------------

void Benchmark(const std::string& aData, const TPair& aPair, int aRuns) {
  const std::string work = aData + "patchmaker/" + aPair.Name + "/";
  const std::string scratch = aData + "patchmaker-reference/" + aPair.Name + "/";
  // The patchmaker reads revisions from the whole path: the folder must carry none.
  const TRVGameVersion inPath = TRVGameVersion::NewFromString(work);
  if (inPath.Branch != TRVGameBranch::gbUnknown || RVFiles::ExpandFileName(work).find("wip") != std::string::npos)
    throw std::runtime_error("the working folder's path must hold no \"r\" + digits and no \"wip\": " + work);
  for (const char* name : {kOldArchive, kNewArchive})
    if (!RVFiles::FileExists(work + name)) throw std::runtime_error(work + name + " is missing; run fetch-build-pairs");

  const TTreeDiff d = CompareTrees(aData + "builds/" + aPair.Name + "/old/", aData + "builds/" + aPair.Name + "/new/");
  std::vector<TMakerRun> maker;
  std::vector<TRefRun> xdelta, zstd;
  RunPatchmaker(work);  // warms the caches (the archives, the program, 7-Zip); not counted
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
  const auto row = [&](const std::string& aName, TFigures aMaker, const std::string& aX, const std::string& aZ) {
    table.Row({aName, Fixed(aMaker.Median, 2), aX, aZ, Fixed(aMaker.Min, 2) + ".." + Fixed(aMaker.Max, 2)});
  };
  const auto ref = [](const std::vector<TRefRun>& aRuns, auto aField) { return Fixed(Of(aRuns, aField).Median, 2); };
  row("start-up (load and self-test of hdiffz.dll, search)", Of(maker, [](auto& r) { return r.Startup; }), "-", "-");
  row("unpack both builds (7zz x)", Of(maker, [](auto& r) { return r.Unpack; }),
      ref(xdelta, [](auto& r) { return r.Unpack; }), ref(zstd, [](auto& r) { return r.Unpack; }));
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
  const double smaller = std::min(x, z);
  std::printf("target: archive no larger than 1.25 x the smaller reference -> %.2f x -> %s\n", ours / smaller,
              ours <= 1.25 * smaller ? "within" : "OVER");
  const double timeOurs = Of(maker, [](auto& r) { return r.ToDone; }).Median;
  const double timeOursPause = Of(maker, [](auto& r) { return r.Total; }).Median;
  const double timeX = Of(xdelta, [](auto& r) { return r.Total(); }).Median;
  std::printf("target: total time no worse than 1.5 x the xdelta3 reference -> %.2f x without the pause (%s), "
              "%.2f x with it (%s)\n",
              timeOurs / timeX, timeOurs <= 1.5 * timeX ? "within" : "OVER", timeOursPause / timeX,
              timeOursPause <= 1.5 * timeX ? "within" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: patchmaker_bench <data folder> [runs]\n");
    return 2;
  }
  try {
    const std::string data = RVFiles::IncludeTrailingDelimiter(RVFiles::ExpandFileName(argv[1]));
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::printf("Patchmaker benchmark (Launcher.exe without a display); load average %s\n", LoadAverage().c_str());
    for (const TPair& pair : kPairs) Benchmark(data, pair, runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "patchmaker_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
