// Mirror benchmark: the update's download (TRVGameChange::Download: the file, its SHA-256 checked
// against the list) of a 1 GiB archive listed on a primary server and mirrored on a second one;
// the primary drops the connection at 40 % of the archive, and the download goes on from the
// mirror by Range. Its time stands beside one uninterrupted curl of the same bytes from the mirror
// (to the same disk) and the launcher's own uninterrupted download, and the bytes that came over
// the network in all beside the archive's size.
//
//   mirror_bench <data folder> [runs]          default 2 runs
//   mirror_bench --line <data folder> [runs]   the download from nginx alone, default 5 runs
//
// First the download at line speed: nginx on 127.0.0.1 (a process of its own, as a real server)
// serves the archive from a file; the launcher's download (the file written durably for a resume,
// its size and SHA-256 checked) runs in turn with curl of the same bytes to the same disk.
// Then the mirrors: both servers are the tests' in-process HTTPS servers on 127.0.0.1 (each holds
// the archive in memory: some 2 GiB of RAM). The downloads go to <data folder>/mirror/.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "RVTestHttpsServer.h"
#include "RVTestSupport.h"
#include "RV_Bundles.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_GameChange.h"
#include "RV_ServerAPI.h"
#include "RV_Staging.h"
#include "bench_support.h"

namespace fs = std::filesystem;
using namespace RVBench;

namespace {

constexpr int64_t kArchiveSize = int64_t(1) << 30;
constexpr double kDiesAt = 0.40;

std::string RandomBytes(size_t aCount) {
  std::mt19937_64 random(2026);
  std::string bytes(aCount, '\0');
  for (size_t i = 0; i + 8 <= aCount; i += 8) {
    const uint64_t v = random();
    std::memcpy(&bytes[i], &v, 8);
  }
  return bytes;
}

// The benchmark's archive as the list names it, at aUrl.
TRVBundle ArchiveBundle(const std::string& aUrl, const std::string& aSha256) {
  TRVBundle bundle;
  bundle.Location = TRVBundleLocation::blServer;
  bundle.Name = "Stonemoor Alpha r100-r200.zip";
  bundle.Size = kArchiveSize;
  bundle.Url2 = aUrl;
  bundle.Sha256 = aSha256;
  return bundle;
}

// The launcher's download beside curl, both from nginx, in turn.
// The archive is written once into <data folder>/mirror/www/ and kept (aArchive empty: made now).
void LineSpeed(const std::string& aRoot, std::string aArchive, int aRuns) {
  fs::create_directories(aRoot + "www");
  const std::string served = aRoot + "www/big.zip";
  if (!fs::exists(served) || RVFiles::FileSize(served) != kArchiveSize) {
    if (aArchive.empty()) aArchive = RandomBytes(static_cast<size_t>(kArchiveSize));
    RVTest::WriteFile(served, aArchive);
  }
  aArchive = std::string();
  const std::string sha256 = RVCrypto::FileSha256Hex(served);
  TNginx nginx(aRoot + "nginx/", aRoot + "www");
  const TRVBundle bundle = ArchiveBundle(nginx.Url("big.zip"), sha256);
  std::vector<double> curl, launcher, curlSync, curlCpu, launcherCpu;
  const std::string out = aRoot + "curl.zip";
  for (int r = 0; r < aRuns; ++r) {
    fs::remove(out);
    sync();
    auto start = TClock::now();
    const TChildRun child = RunChild({"curl", "-fsS", "--cacert", nginx.CaBundle(), "-o", out, nginx.Url("big.zip")});
    curl.push_back(SecondsSince(start));
    curlCpu.push_back(child.CpuSeconds);
    if (child.ExitCode != 0 || RVFiles::FileSize(out) != kArchiveSize) throw std::runtime_error("curl failed");
    RunChild({"sync", out});
    curlSync.push_back(SecondsSince(start));
    fs::remove(out);

    fs::remove_all(aRoot + "game");
    fs::create_directories(aRoot + "game");
    sync();
    {
      TRVServerAPI api(nginx.Url(""), "Launcher", nginx.CaBundle());
      std::atomic<bool> stop{false};
      TRVGameChange change(aRoot + "game/", TRVGameChange::TKind::gcUpdate, api, stop);
      const double cpu = OwnCpuSeconds();
      start = TClock::now();
      const std::string file = change.Download(bundle, 0, nullptr);
      launcher.push_back(SecondsSince(start));
      launcherCpu.push_back(OwnCpuSeconds() - cpu);
      if (RVFiles::FileSize(file) != kArchiveSize) throw std::runtime_error("the launcher's download is not whole");
      change.DropDownload();
    }
  }
  const TFigures c = FiguresOf(curl), cs = FiguresOf(curlSync), l = FiguresOf(launcher);
  std::vector<double> ratios;
  for (size_t i = 0; i < launcher.size(); ++i) ratios.push_back(launcher[i] / curl[i]);
  const TFigures ratio = FiguresOf(ratios);
  const auto cell = [](const TFigures& f) {
    return Fixed(f.Median, 2) + " s (" + Fixed(f.Min, 2) + ".." + Fixed(f.Max, 2) + ")";
  };
  std::printf("\nline speed: %s of random bytes from nginx on 127.0.0.1 to the same disk, %d runs each in turn\n",
              MiB(static_cast<double>(kArchiveSize)).c_str(), aRuns);
  TTable table({"", "time (median, min..max)", "CPU (median)"});
  table.Row({"curl -o file", cell(c), Fixed(FiguresOf(curlCpu).Median, 2) + " s"});
  table.Row({"curl -o file, then sync of the file", cell(cs), ""});
  table.Row({"launcher: written durably for a resume, size and SHA-256 checked", cell(l),
             Fixed(FiguresOf(launcherCpu).Median, 2) + " s"});
  table.Print();
  std::printf("\nline speed: %.2fx curl (run by run %.2f..%.2f; %.2fx curl + sync), target within 1.3x: %s\n",
              ratio.Median, ratio.Min, ratio.Max, l.Median / cs.Median, ratio.Median <= 1.3 ? "within" : "OVER");
  fs::remove_all(aRoot + "game");
}

}  // namespace

int main(int argc, char** argv) {
  const bool lineOnly = argc > 1 && std::strcmp(argv[1], "--line") == 0;
  if (lineOnly) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: mirror_bench [--line] <data folder> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : lineOnly ? 5 : 2;
  const std::string root = fs::absolute(fs::path(argv[1]) / "mirror").string() + "/";
  try {
    fs::create_directories(root);
    std::printf("load average: %s\n", LoadAverage().c_str());
    if (lineOnly) {
      LineSpeed(root, std::string(), runs);
      return 0;
    }
    const std::string archive = RandomBytes(static_cast<size_t>(kArchiveSize));
    const std::string sha256 = RVCrypto::Sha256Hex(archive);
    LineSpeed(root, archive, std::max(runs, 3));
    const long cutAt = static_cast<long>(static_cast<double>(kArchiveSize) * kDiesAt);

    RVTest::HttpsServer primary, mirror;
    primary.ServeFile("/api/big.zip", {.Body = archive, .ETag = "\"big\"", .CutAfter = cutAt});
    mirror.ServeFile("/api/big.zip", {.Body = archive, .ETag = "\"big\""});
    RVTest::WriteFile(root + "ca.pem", RVTest::ReadFile(primary.CaBundle()) + RVTest::ReadFile(mirror.CaBundle()));

    TRVBundle bundle = ArchiveBundle(primary.Url("api/big.zip"), sha256);

    std::vector<double> curl, single, update, fromMirror, overNetwork;
    for (int r = 0; r < runs; ++r) {
      const std::string out = root + "curl.zip";
      fs::remove(out);
      const auto start = TClock::now();
      const TChildRun child = RunChild({"curl", "-fsS", "--cacert", mirror.CaBundle(), "-o", out, mirror.Url("api/big.zip")});
      curl.push_back(SecondsSince(start));
      if (child.ExitCode != 0 || RVFiles::FileSize(out) != kArchiveSize) throw std::runtime_error("curl failed");
      fs::remove(out);

      // The launcher's own download without mirrors or failure, from the mirror: what the switch
      // costs on top of it.
      fs::remove_all(root + "game");
      fs::create_directories(root + "game");
      {
        TRVServerAPI api(mirror.Url("api/"), "Launcher", mirror.CaBundle());
        std::atomic<bool> stop{false};
        TRVGameChange change(root + "game/", TRVGameChange::TKind::gcUpdate, api, stop);
        TRVBundle alone = bundle;
        alone.Url2 = mirror.Url("api/big.zip");
        const auto start1 = TClock::now();
        change.Download(alone, 0, nullptr);
        single.push_back(SecondsSince(start1));
        change.DropDownload();
      }

      // A fresh launcher run: both addresses, the primary first, nothing downloaded before.
      fs::remove_all(root + "game");
      fs::create_directories(root + "game");
      TRVServerAPI api(primary.Url("api/") + ";" + mirror.Url("api/"), "Launcher", root + "ca.pem");
      std::atomic<bool> stop{false};
      TRVGameChange change(root + "game/", TRVGameChange::TKind::gcUpdate, api, stop);
      primary.ClearRequests();
      mirror.ClearRequests();
      std::vector<std::string> lines;
      const auto start2 = TClock::now();
      const std::string file = change.Download(bundle, 0, nullptr, [&](const std::string& aLine) { lines.push_back(aLine); });
      update.push_back(SecondsSince(start2));
      if (RVFiles::FileSize(file) != kArchiveSize || lines.size() != 1) throw std::runtime_error("the download did not switch once");
      const auto resumed = mirror.RequestsTo("/api/big.zip");
      if (resumed.size() != 1 || resumed[0].Header("Range").rfind("bytes=", 0) != 0)
        throw std::runtime_error("the mirror did not resume the download");
      const int64_t from = std::stoll(resumed[0].Header("Range").substr(6));
      fromMirror.push_back(static_cast<double>(kArchiveSize - from));
      overNetwork.push_back(static_cast<double>(cutAt) + static_cast<double>(kArchiveSize - from));
      if (r == 0) std::printf("switch: %s\n", lines[0].c_str());
      change.DropDownload();
    }

    const TFigures curlTime = FiguresOf(curl), singleTime = FiguresOf(single), updateTime = FiguresOf(update);
    const double bytes = FiguresOf(overNetwork).Max;
    std::printf("\narchive %s of random bytes; the primary drops at %.0f %%; %d runs each\n",
                MiB(static_cast<double>(kArchiveSize)).c_str(), kDiesAt * 100, runs);
    TTable table({"", "time (median, min..max)", "bytes over the network", "of the archive"});
    table.Row({"curl, one uninterrupted download", Fixed(curlTime.Median, 2) + " s (" + Fixed(curlTime.Min, 2) + ".." +
                   Fixed(curlTime.Max, 2) + ")",
               MiB(static_cast<double>(kArchiveSize)), "100.00 %"});
    table.Row({"launcher, one server, uninterrupted", Fixed(singleTime.Median, 2) + " s (" + Fixed(singleTime.Min, 2) +
                   ".." + Fixed(singleTime.Max, 2) + ")",
               MiB(static_cast<double>(kArchiveSize)), "100.00 %"});
    table.Row({"launcher, primary dies, mirror resumes", Fixed(updateTime.Median, 2) + " s (" + Fixed(updateTime.Min, 2) +
                   ".." + Fixed(updateTime.Max, 2) + ")",
               MiB(bytes), Fixed(100.0 * bytes / static_cast<double>(kArchiveSize), 2) + " %"});
    table.Print();
    const double ratio = updateTime.Median / curlTime.Median;
    const double extra = bytes / static_cast<double>(kArchiveSize) - 1.0;
    std::printf("\ntime: %.2fx curl (the uninterrupted launcher download %.2fx), target within 1.3x: %s\n", ratio,
                singleTime.Median / curlTime.Median, ratio <= 1.3 ? "within" : "OVER");
    std::printf("bytes: %+.3f %% of the archive, target within 1 %%: %s\n", 100.0 * extra,
                extra <= 0.01 ? "within" : "OVER");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirror_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
