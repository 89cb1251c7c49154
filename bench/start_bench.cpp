// Start-up benchmark: what a tool run costs as a whole process, on files so small that the work
// itself is nothing. Launcher.exe's direct mode (patch and diff of two 6-byte files) and the
// patchmaker's error run (an archive that is not there), headless, beside `cp` of one of the files
// and `hpatchz` (the diff library's own patcher, when built) applying the same diff.
// Each program runs in a folder of its own with Launcher.exe, hdiffz.dll and the window module, as
// in a game folder; the runs of all commands alternate, so that the machine's load weighs on each
// alike.
//   start_bench [runs] [<folder with another Launcher.exe build>...]
// Runs in the folder of the built Launcher.exe (bin/). The other folders (e.g. a build of an earlier
// revision) are measured beside it, so that before and after stand in one table.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace RVBench;
namespace fs = std::filesystem;

namespace {

constexpr double kTargetMs = 5.0;

struct TCommand {
  std::string Name;
  std::vector<std::string> Args;
  std::string Folder;
  int ExpectedExit = 0;
  std::vector<double> WallMs, CpuMs, Faults;
};

// A folder with the program as a game folder holds it, and the two tiny files with their diff.
std::string PrepareFolder(const std::string& aFrom, const std::string& aTo) {
  fs::remove_all(aTo);
  fs::create_directories(aTo);
  for (const char* name : {"Launcher.exe", "hdiffz.dll", "LauncherWindow.so"})
    if (fs::exists(aFrom + "/" + name)) fs::copy_file(aFrom + "/" + name, aTo + "/" + name);
  for (const auto& [name, bytes] : {std::pair<const char*, const char*>{"a", "abcdef"}, {"b", "abcxef"}}) {
    FILE* file = std::fopen((aTo + "/" + name).c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + aTo + "/" + name);
    std::fputs(bytes, file);
    std::fclose(file);
  }
  TChildOptions options;
  options.WorkingFolder = aTo;
  options.UnsetVariables = {"DISPLAY", "WAYLAND_DISPLAY"};
  if (RunChild({aTo + "/Launcher.exe", "diff", "a", "b", "d.patch"}, options).ExitCode != 0)
    throw std::runtime_error("Launcher.exe diff failed in " + aTo);
  return aTo;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::string work = fs::temp_directory_path().string() + "/rv-start-bench-" + std::to_string(getpid());
    std::vector<std::pair<std::string, std::string>> builds = {{"this build", fs::current_path().string()}};
    for (int i = 2; i < argc; ++i) builds.push_back({fs::path(argv[i]).filename().string(), fs::absolute(argv[i]).string()});

    std::vector<TCommand> commands;
    const std::string cpFolder = PrepareFolder(builds[0].second, work + "/cp");
    commands.push_back({"cp a c", {"cp", "a", "c"}, cpFolder});
    const std::string hpatchz = builds[0].second + "/hpatchz";
    if (fs::exists(hpatchz)) commands.push_back({"hpatchz -f a d.patch c", {hpatchz, "-f", "a", "d.patch", "c"}, cpFolder});
    const size_t patchCommand = commands.size();
    for (size_t b = 0; b < builds.size(); ++b) {
      const std::string folder = PrepareFolder(builds[b].second, work + "/build" + std::to_string(b));
      const std::string exe = folder + "/Launcher.exe";
      const std::string label = " (" + builds[b].first + ")";
      commands.push_back({"Launcher.exe patch a c d.patch" + label, {exe, "patch", "a", "c", "d.patch"}, folder});
      commands.push_back({"Launcher.exe diff a b e.patch" + label, {exe, "diff", "a", "b", "e.patch"}, folder});
      commands.push_back({"Launcher.exe \"missing r200.zip\"" + label, {exe, "missing r200.zip"}, folder, 1});
    }

    const std::string loadBefore = LoadAverage();
    for (int r = 0; r < runs; ++r)
      for (TCommand& c : commands) {
        TChildOptions options;
        options.WorkingFolder = c.Folder;
        options.UnsetVariables = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.KeepErrors = false;
        const TChildRun run = RunChild(c.Args, options);
        if (run.ExitCode != c.ExpectedExit)
          throw std::runtime_error(c.Name + " ended with " + std::to_string(run.ExitCode));
        c.WallMs.push_back(run.Seconds * 1000);
        c.CpuMs.push_back(run.CpuSeconds * 1000);
        c.Faults.push_back(static_cast<double>(run.MinorFaults));
      }

    std::printf("Start-up benchmark: whole processes, headless, %d runs each, alternating; load average %s "
                "before, %s after\n", runs, loadBefore.c_str(), LoadAverage().c_str());
    // Page faults are what a start costs on a machine where each is dear, and their count does not
    // follow the load: the column to compare when the machine is busy.
    TTable table({"command", "wall median", "wall min", "CPU median", "page faults", "x cp (median)"});
    const double cpMedian = FiguresOf(commands[0].WallMs).Median;
    for (const TCommand& c : commands) {
      const TFigures wall = FiguresOf(c.WallMs), cpu = FiguresOf(c.CpuMs);
      table.Row({c.Name, Fixed(wall.Median, 2) + " ms", Fixed(wall.Min, 2) + " ms", Fixed(cpu.Median, 2) + " ms",
                 Fixed(FiguresOf(c.Faults).Median, 0), Fixed(wall.Median / cpMedian, 1)});
    }
    table.Print();
    const double patch = FiguresOf(commands[patchCommand].WallMs).Median;
    std::printf("target: Launcher.exe patch under %.0f ms -> %.2f ms median (%s)\n", kTargetMs, patch,
                patch < kTargetMs ? "met" : ("MISSED by " + Fixed(patch - kTargetMs, 2) + " ms").c_str());
    if (patch >= kTargetMs) {
      // Why, in the figures of this run: the start of the plainest programs, and the faults.
      std::printf("  here cp takes %.2f ms", cpMedian);
      if (patchCommand > 1) std::printf(" and hpatchz %.2f ms", FiguresOf(commands[1].WallMs).Median);
      std::printf(";\n  Launcher.exe patch makes %.0f page faults against cp's %.0f, about 190 of them the self-test's\n"
                  "  diff creation (the diff library's fixed tables; see bench/README.md)\n",
                  FiguresOf(commands[patchCommand].Faults).Median, FiguresOf(commands[0].Faults).Median);
    }
    fs::remove_all(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
