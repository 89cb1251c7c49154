// Diff benchmark: hdiffz.dll (through the program's adapter) beside xdelta3 -9, bsdiff and
// zstd --patch-from -19 on real file pairs. Every creation and application runs as a child
// process, so that its wall time and peak memory are measured alike for all tools.
//
//   diff_bench <folder with the pairs>      prints the table (run from the folder of hdiffz.dll)
//   diff_bench --create <old> <new> <diff>  one creation with hdiffz.dll
//   diff_bench --apply <old> <diff> <new>   one application with hdiffz.dll
//   diff_bench --direct <work folder> [<folder with the large pair>]
//                                           the direct mode of Launcher.exe (diff, patch) on a
//                                           generated pair of 80 MB binaries beside xdelta3,
//                                           bsdiff and the library's own hpatchz (when built);
//                                           then, when the folder holds them (fetch-diff-pairs
//                                           --large), on two releases of a large native
//                                           executable beside hpatchz on the same diff
// Times are wall-clock seconds of the whole child process (start, reading and writing the
// files, and for hdiffz.dll the adapter's load and self-test), and for applying also the
// processor time (user and system); applying is the best of five.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "RV_HDiffPatch.h"
#include "RV_Streams.h"
#include "RV_Utils.h"
#include "bench_support.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;

struct TRun {
  double Seconds = 0;
  double CpuSeconds = 0;  // user and system time: steadier than wall time on a busy machine
  double PeakMiB = 0;
  bool Ok = false;
};

// Each tool runs under /usr/bin/time, which reports the tool's own peak: the peak that wait4 gives
// for a program spawned from this one would count this benchmark's own memory as well.
TRun Run(const std::vector<std::string>& aToolArgs) {
  const std::string peakFile = (fs::temp_directory_path() / ("diff-bench-peak-" + std::to_string(getpid()))).string();
  std::vector<std::string> aArgs = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
  aArgs.insert(aArgs.end(), aToolArgs.begin(), aToolArgs.end());
  std::vector<char*> argv;
  for (const auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  TRun run;
  // The tools' own lines (Launcher.exe logs every step) would break the table.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  {
    std::ifstream peak(peakFile);
    long kib = 0;
    peak >> kib;
    run.PeakMiB = static_cast<double>(kib) / 1024.0;
  }
  fs::remove(peakFile);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  run.CpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

std::string ReadAll(const std::string& aPath) {
  TRVMemoryStream stream;
  stream.LoadFromFile(aPath);
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

size_t DeflatedSize(const std::string& aBytes) {
  uLongf size = compressBound(aBytes.size());
  std::vector<Bytef> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(aBytes.data()), aBytes.size(), 9) != Z_OK) return 0;
  return size;
}

struct TTool {
  std::string Name;
  std::vector<std::string> (*Create)(const std::string& self, const std::string& o, const std::string& n,
                                     const std::string& d);
  std::vector<std::string> (*Apply)(const std::string& self, const std::string& o, const std::string& d,
                                    const std::string& n);
};

const TTool kTools[] = {
    {"hdiffz.dll", [](auto& s, auto& o, auto& n, auto& d) { return std::vector<std::string>{s, "--create", o, n, d}; },
     [](auto& s, auto& o, auto& d, auto& n) { return std::vector<std::string>{s, "--apply", o, d, n}; }},
    {"xdelta3 -9", [](auto&, auto& o, auto& n, auto& d) { return std::vector<std::string>{"xdelta3", "-9", "-e", "-f", "-s", o, n, d}; },
     [](auto&, auto& o, auto& d, auto& n) { return std::vector<std::string>{"xdelta3", "-d", "-f", "-s", o, d, n}; }},
    {"bsdiff", [](auto&, auto& o, auto& n, auto& d) { return std::vector<std::string>{"bsdiff", o, n, d}; },
     [](auto&, auto& o, auto& d, auto& n) { return std::vector<std::string>{"bspatch", o, n, d}; }},
    {"zstd -19 --patch-from",
     [](auto&, auto& o, auto& n, auto& d) { return std::vector<std::string>{"zstd", "-q", "-q", "-f", "-19", "--patch-from=" + o, n, "-o", d}; },
     [](auto&, auto& o, auto& d, auto& n) { return std::vector<std::string>{"zstd", "-q", "-f", "-d", "--patch-from=" + o, d, "-o", n}; }},
};

int Table(const std::string& aSelf, const std::string& aFolder) {
  const std::pair<const char*, const char*> pairs[] = {{"esbuild-0.19.0", "esbuild-0.19.2"},
                                                       {"typescript-5.3.3.js", "typescript-5.4.2.js"}};
  const fs::path work = fs::temp_directory_path() / ("diff_bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::printf("| pair | tool | create s | apply s | apply cpu s | create peak MiB | apply peak MiB | diff bytes | deflated bytes | result |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
  int failures = 0;
  for (const auto& [oldName, newName] : pairs) {
    const std::string oldPath = aFolder + "/" + oldName, newPath = aFolder + "/" + newName;
    const std::string newBytes = ReadAll(newPath);
    for (const TTool& tool : kTools) {
      const std::string diff = (work / "diff").string(), out = (work / "out").string();
      fs::remove(diff);
      fs::remove(out);
      const TRun create = Run(tool.Create(aSelf, oldPath, newPath, diff));
      // Applying is short: the best of five runs stands for it on a machine that does other work.
      TRun apply;
      for (int i = 0; i < 5 && create.Ok; ++i) {
        const TRun once = Run(tool.Apply(aSelf, oldPath, diff, out));
        if (i == 0 || !once.Ok) apply = once;
        apply.Seconds = std::min(apply.Seconds, once.Seconds);
        apply.CpuSeconds = std::min(apply.CpuSeconds, once.CpuSeconds);
        if (!once.Ok) break;
      }
      const bool same = apply.Ok && ReadAll(out) == newBytes;
      const std::string diffBytes = create.Ok ? ReadAll(diff) : "";
      failures += same ? 0 : 1;
      std::printf("| %s -> %s | %s | %.2f | %.3f | %.3f | %.0f | %.0f | %zu | %zu | %s |\n", oldName, newName,
                  tool.Name.c_str(), create.Seconds, apply.Seconds, apply.CpuSeconds, create.PeakMiB, apply.PeakMiB,
                  diffBytes.size(),
                  DeflatedSize(diffBytes), same ? "ok" : "WRONG");
      std::fflush(stdout);
    }
  }
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// The direct mode on large binaries

uint64_t Mix(uint64_t& aState) {
  uint64_t z = (aState += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Like a program: code-like blocks that repeat with small differences, tables of text, packed
// data; the new one has scattered edits, inserted and removed blocks.
void GenerateBinaries(const std::string& aOld, const std::string& aNew, size_t aSize) {
  uint64_t state = 20261217;
  std::string old;
  old.reserve(aSize);
  std::vector<std::string> motifs;
  for (int i = 0; i < 64; ++i) {
    std::string motif(256 + Mix(state) % 2048, '\0');
    for (auto& c : motif) c = static_cast<char>(Mix(state) % 97);
    motifs.push_back(motif);
  }
  while (old.size() < aSize) {
    const uint64_t kind = Mix(state) % 4;
    if (kind < 2) {  // code: a motif with a few bytes changed
      std::string block = motifs[Mix(state) % motifs.size()];
      for (int i = 0; i < 4; ++i) block[Mix(state) % block.size()] = static_cast<char>(Mix(state));
      old += block;
    } else if (kind == 2) {  // text
      for (int i = 0; i < 64; ++i) old += "name_" + std::to_string(Mix(state) % 100000) + "=value;";
    } else {  // packed data
      for (int i = 0; i < 512; ++i) {
        const uint64_t word = Mix(state);
        old.append(reinterpret_cast<const char*>(&word), sizeof word);
      }
    }
  }
  old.resize(aSize);
  std::string now = old;
  for (int i = 0; i < 2000; ++i) now[Mix(state) % now.size()] = static_cast<char>(Mix(state));
  for (int i = 0; i < 100; ++i) {
    std::string block(4096, '\0');
    for (auto& c : block) c = static_cast<char>(Mix(state));
    now.insert(Mix(state) % now.size(), block);
    now.erase(Mix(state) % (now.size() - 2048), 2048);
  }
  std::ofstream(aOld, std::ios::binary).write(old.data(), static_cast<std::streamsize>(old.size()));
  std::ofstream(aNew, std::ios::binary).write(now.data(), static_cast<std::streamsize>(now.size()));
}

bool SameFiles(const std::string& a, const std::string& b) { return ReadAll(a) == ReadAll(b); }

// The apply of a real diff of two releases of a large native executable, Launcher.exe patch and
// hpatchz on the same diff, the runs alternating so that the machine's load weighs on both alike.
int DirectNative(const std::string& aLauncher, const std::string& aHpatchz, const std::string& aWork,
                 const std::string& aPairs) {
  const std::string oldPath = aPairs + "/bun-1.1.20", newPath = aPairs + "/bun-1.1.21";
  if (!fs::exists(oldPath) || !fs::exists(newPath)) {
    std::printf("\n(no large native pair in %s: fetch-diff-pairs --large fetches it)\n", aPairs.c_str());
    return 0;
  }
  const std::string diff = aWork + "/bun.hdiff", out = aWork + "/bun.out";
  std::printf("\nDirect mode on a large native executable (bun 1.1.20 -> 1.1.21): old %ju bytes, new %ju bytes; "
              "load average %s\n\n",
              static_cast<uintmax_t>(fs::file_size(oldPath)), static_cast<uintmax_t>(fs::file_size(newPath)),
              RVBench::LoadAverage().c_str());
  fs::remove(diff);
  const TRun create = Run({aLauncher, "diff", oldPath, newPath, diff});
  if (!create.Ok) {
    std::printf("Launcher.exe diff failed\n");
    return 1;
  }
  std::printf("Launcher.exe diff: %.1f s, peak %.0f MiB (%.2f x the old file), diff %ju bytes\n\n", create.Seconds,
              create.PeakMiB, create.PeakMiB * 1048576.0 / static_cast<double>(fs::file_size(oldPath)),
              static_cast<uintmax_t>(fs::file_size(diff)));
  struct TApplier {
    std::string Name;
    std::vector<std::string> Args;
    std::vector<double> Wall, Cpu;
    double Peak = 0;
    bool Same = true;
  };
  std::vector<TApplier> appliers = {{"Launcher.exe patch", {aLauncher, "patch", oldPath, out, diff}}};
  if (fs::exists(aHpatchz)) appliers.push_back({"hpatchz (-s-64m default)", {aHpatchz, "-f", oldPath, diff, out}});
  constexpr int kRounds = 5;
  for (int r = 0; r < kRounds; ++r)
    for (TApplier& a : appliers) {
      fs::remove(out);
      const TRun run = Run(a.Args);
      a.Wall.push_back(run.Seconds);
      a.Cpu.push_back(run.CpuSeconds);
      a.Peak = std::max(a.Peak, run.PeakMiB);
      a.Same = a.Same && run.Ok && SameFiles(out, newPath);
    }
  const auto median = [](const std::vector<double>& aValues) { return RVBench::FiguresOf(aValues).Median; };
  std::printf("| tool | apply s median of %d | best | cpu s median | peak MiB | result |\n|---|---:|---:|---:|---:|---|\n",
              kRounds);
  for (const TApplier& a : appliers)
    std::printf("| %s | %.3f | %.3f | %.3f | %.1f | %s |\n", a.Name.c_str(), median(a.Wall),
                RVBench::FiguresOf(a.Wall).Min, median(a.Cpu), a.Peak, a.Same ? "ok" : "WRONG");
  fs::remove(out);
  fs::remove(diff);
  if (appliers.size() < 2) return appliers[0].Same ? 0 : 1;
  const double ratio = median(appliers[0].Wall) / median(appliers[1].Wall);
  std::printf("\ntarget: apply peak under 32 MiB -> %.1f MiB (%s); apply wall within 1.1 x hpatchz -> %.2f x (%s)\n",
              appliers[0].Peak, appliers[0].Peak < 32 ? "met" : "MISSED", ratio, ratio <= 1.1 ? "met" : "MISSED");
  return appliers[0].Same && appliers[1].Same ? 0 : 1;
}

int Direct(const std::string& aSelf, const std::string& aWork, const std::string& aPairs) {
  const std::string folder = fs::path(aSelf).parent_path().string() + "/";
  const std::string launcher = folder + "Launcher.exe", hpatchz = folder + "hpatchz";
  // The tool run without a window, as on a build server.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  fs::create_directories(aWork);
  const std::string oldPath = aWork + "/old.bin", newPath = aWork + "/new.bin", out = aWork + "/out.bin";
  constexpr size_t kSize = 80 * 1000 * 1000;
  if (!fs::exists(newPath) || fs::file_size(oldPath) != kSize) GenerateBinaries(oldPath, newPath, kSize);
  std::ifstream load("/proc/loadavg");
  std::string one, five;
  load >> one >> five;
  std::printf("Direct mode on generated binaries: old %zu bytes, new %ju bytes; load average %s (1 min), %s (5 min)\n\n",
              kSize, static_cast<uintmax_t>(fs::file_size(newPath)), one.c_str(), five.c_str());
  struct TDirectTool {
    std::string Name, Diff;
    std::vector<std::string> Create, Apply;
  };
  const std::string oursDiff = aWork + "/d.hdiff", xDiff = aWork + "/d.xdelta", bsDiff = aWork + "/d.bsdiff";
  std::vector<TDirectTool> tools = {
      {"Launcher.exe diff / patch", oursDiff, {launcher, "diff", oldPath, newPath, oursDiff},
       {launcher, "patch", oldPath, out, oursDiff}},
      {"xdelta3 -9 (-B whole file) / -d", xDiff, {"xdelta3", "-9", "-e", "-f", "-B", std::to_string(1 << 27), "-s", oldPath, newPath, xDiff},
       {"xdelta3", "-d", "-f", "-B", std::to_string(1 << 27), "-s", oldPath, xDiff, out}},
      {"bsdiff / bspatch", bsDiff, {"bsdiff", oldPath, newPath, bsDiff}, {"bspatch", oldPath, out, bsDiff}},
  };
  // The library's own patcher, on our diff: built from the same sources when the sources are there.
  if (fs::exists(hpatchz)) tools.push_back({"hpatchz (HDiffPatch's own, -s-64m default)", oursDiff, {}, {hpatchz, "-f", oldPath, oursDiff, out}});
  std::printf("| tool | create s | create peak MiB | peak / old size | apply s (best of 3) | apply cpu s | apply peak MiB | diff bytes | result |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
  double oursApply = 0, fastestOther = 0, oursApplyPeak = 0, oursCreatePeak = 0;
  int failures = 0;
  for (const TDirectTool& tool : tools) {
    TRun create;
    create.Ok = true;
    if (!tool.Create.empty()) {
      fs::remove(tool.Diff);
      create = Run(tool.Create);
    }
    TRun apply;
    for (int i = 0; i < 3 && create.Ok; ++i) {
      fs::remove(out);
      const TRun once = Run(tool.Apply);
      if (i == 0 || !once.Ok) apply = once;
      apply.Seconds = std::min(apply.Seconds, once.Seconds);
      apply.CpuSeconds = std::min(apply.CpuSeconds, once.CpuSeconds);
      apply.PeakMiB = std::max(apply.PeakMiB, once.PeakMiB);
      if (!once.Ok) break;
    }
    const bool same = apply.Ok && SameFiles(out, newPath);
    failures += same ? 0 : 1;
    const double oldMiB = static_cast<double>(kSize) / 1048576.0;
    std::printf("| %s | %s | %s | %s | %.3f | %.3f | %.1f | %ju | %s |\n", tool.Name.c_str(),
                tool.Create.empty() ? "-" : std::to_string(create.Seconds).substr(0, 5).c_str(),
                tool.Create.empty() ? "-" : std::to_string(static_cast<int>(create.PeakMiB)).c_str(),
                tool.Create.empty() ? "-" : std::to_string(create.PeakMiB / oldMiB).substr(0, 4).c_str(), apply.Seconds,
                apply.CpuSeconds, apply.PeakMiB, static_cast<uintmax_t>(create.Ok ? fs::file_size(tool.Diff) : 0),
                same ? "ok" : "WRONG");
    std::fflush(stdout);
    if (&tool == &tools.front()) {
      oursApply = apply.Seconds;
      oursApplyPeak = apply.PeakMiB;
      oursCreatePeak = create.PeakMiB;
    } else if (same && (fastestOther == 0 || apply.Seconds < fastestOther)) {
      fastestOther = apply.Seconds;
    }
  }
  const double oldMiB = static_cast<double>(kSize) / 1048576.0;
  std::printf("\ntarget: apply peak under 32 MiB -> %.1f MiB (%s); apply wall within 1.1 x the fastest other -> %.2f x (%s); "
              "diff peak at most 5.5 x the old file -> %.2f x (%s)\n",
              oursApplyPeak, oursApplyPeak < 32 ? "met" : "MISSED", oursApply / fastestOther,
              oursApply <= 1.1 * fastestOther ? "met" : "MISSED", oursCreatePeak / oldMiB,
              oursCreatePeak <= 5.5 * oldMiB ? "met" : "MISSED");
  fs::remove(out);
  if (!aPairs.empty() && DirectNative(launcher, hpatchz, aWork, aPairs) != 0) ++failures;
  return failures == 0 ? 0 : 1;
}

int Child(const std::string& aMode, const std::string& a1, const std::string& a2, const std::string& a3) {
  try {
    TRVHDiffPatch hdiff([](const std::string& aLine) {
      if (std::getenv("DIFF_BENCH_LOG")) std::fprintf(stderr, "%s\n", aLine.c_str());
    });
    TRVMemoryStream first, second, result;
    first.LoadFromFile(a1);
    second.LoadFromFile(a2);
    if (aMode == "--create")
      hdiff.CreateDiffStream(first, second, result);
    else
      hdiff.ApplyPatch(first, second, result);
    // Written like the other tools write, without waiting for the disk.
    std::ofstream(a3, std::ios::binary).write(reinterpret_cast<const char*>(result.Memory()), result.Size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::absolute(argv[0]).string();
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--direct")
    return Direct(self, argv[2], argc == 4 ? argv[3] : "");
  if (argc == 5) return Child(argv[1], argv[2], argv[3], argv[4]);
  if (argc == 2) return Table(self, argv[1]);
  std::fprintf(stderr, "usage: diff_bench <folder with the pairs>\n");
  return 2;
}
