// Repair benchmark: a game of 2,000 files, 500 MB, whose full build (zipped by 7-Zip) lies on the
// tests' in-process HTTPS server; three of its files are damaged, and the repair worker brings the
// game back to the build. It reports the bytes that it fetched (the build's end and directory, and
// the entries of the damaged files) and its time, beside the download of the whole build from the
// same server: by curl, and by the launcher's own download (FileGet). Under a signed list the repair
// also fetches the build's manifest and checks every fetched file against it. Then the
// installation of the same build into an empty folder (the worker with aInstall: the whole build
// downloaded, checked, every file staged and committed) beside curl + unzip of the build into a folder.
//
//   repair_bench <data folder> [runs]     default 3 runs
//
// The build is generated once into <data folder>/repair/ (deterministic) and reused.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "RVTestBuilds.h"
#include "RVTestHttpsServer.h"
#include "RVTestSupport.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_MainThread.h"
#include "RV_Publish.h"
#include "RV_Repair.h"
#include "RV_ServerAPI.h"
#include "RV_Utils.h"
#include "bench_support.h"

namespace fs = std::filesystem;
using namespace RVBench;

namespace {

constexpr int kFiles = 2000;
constexpr int64_t kTotalBytes = 500LL * 1000 * 1000;
const char* const kDataStamp = "repair bench data 1";
const std::string kBuildName = "Stonemoor Alpha r100.zip";

// Half the files text (compressible), half random bytes like packed data.
std::string Content(size_t aSize, unsigned aSeed, bool aText) {
  std::mt19937_64 random(aSeed);
  std::string bytes(aSize, '\0');
  if (aText) {
    static const char* const kWords[] = {"stone ", "moor ", "quest ", "beast ", "region ", "map ", "sound\r\n"};
    size_t at = 0;
    while (at < aSize) {
      const char* word = kWords[random() % 7];
      for (const char* c = word; *c && at < aSize; ++c) bytes[at++] = *c;
    }
  } else {
    for (size_t i = 0; i + 8 <= aSize; i += 8) {
      const uint64_t v = random();
      std::memcpy(&bytes[i], &v, 8);
    }
  }
  return bytes;
}

void Generate(const std::string& aRoot) {
  std::printf("generating the build and its archive (once) in %s ...\n", aRoot.c_str());
  std::fflush(stdout);
  fs::remove_all(aRoot);
  const std::string build = aRoot + "build/";
  std::mt19937 random(20240601);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::pair<std::string, double>> files;
  for (int i = 0; i < kFiles; ++i) {
    const double size = i < 10 ? 4e6 + 2e6 * i : 2048.0 * std::pow(512.0, unit(random));
    files.push_back({"data/set" + std::to_string(i % 40) + "/asset_" + std::to_string(i) + (i % 2 ? ".pak" : ".txt"), size});
  }
  double fixed = 0, spread = 0;
  for (int i = 0; i < kFiles; ++i) (i < 10 ? fixed : spread) += files[static_cast<size_t>(i)].second;
  const double scale = (static_cast<double>(kTotalBytes) - fixed) / spread;
  for (int i = 0; i < kFiles; ++i) {
    auto& f = files[static_cast<size_t>(i)];
    const auto size = static_cast<size_t>(std::max(1.0, i < 10 ? f.second : f.second * scale));
    RVTest::WriteFile(build + f.first, Content(size, 100 + static_cast<unsigned>(i), i % 2 == 0));
  }
  RVTest::WriteFile(build + "version", "r100\r\n");
  const int code = RunProcess({"/usr/bin/7zz", "a", "-tzip", "-mx=1", "-bd", "-bso0", "-bsp0", aRoot + kBuildName, build + "*"},
                              false, true);
  if (code != 0) throw std::runtime_error("7zz failed");
  RVTest::WriteFile(aRoot + "stamp", kDataStamp);
}

struct TRun {
  double Seconds = 0;
  // Phases from the reports: the directory (-> "Checking"), the check (-> "Fetching"), the fetch
  // (-> the first "Repairing \""), staging and commit (-> "Done").
  double Directory = 0, Check = 0, Fetch = 0, Commit = 0;
  TRVRepair::TFigures Figures;
};

// Three files picked at random (seeded), as damage strikes: typical files of the build.
std::vector<std::string> TypicalFiles() {
  std::vector<std::string> picks;
  std::mt19937 random(77);
  while (picks.size() < 3) {
    const int i = 10 + static_cast<int>(random() % (kFiles - 10));
    picks.push_back("data/set" + std::to_string(i % 40) + "/asset_" + std::to_string(i) + (i % 2 ? ".pak" : ".txt"));
  }
  return picks;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: repair_bench <data folder> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  try {
    std::printf("load average: %s\n", LoadAverage().c_str());
    const std::string root = RVFiles::IncludeTrailingDelimiter(RVFiles::ExpandFileName(argv[1])) + "repair/";
    if (!RVFiles::FileExists(root + "stamp") || RVTest::ReadFile(root + "stamp") != kDataStamp) Generate(root);
    const std::string build = root + "build/", game = root + "game/", archivePath = root + kBuildName;
    const std::string archive = RVTest::ReadFile(archivePath);
    const auto archiveSize = static_cast<int64_t>(archive.size());
    int files = 0;
    int64_t buildBytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(build))
      if (e.is_regular_file()) ++files, buildBytes += static_cast<int64_t>(e.file_size());

    RVTest::HttpsServer server;
    server.ServeFile("/files/build.zip", {.Body = archive, .ETag = "\"r100\""});
    TRVServerAPI api(server.Url("api/"), "Launcher", server.CaBundle());
    TRVQueueDispatcher dispatcher;
    RVMainThread::SetDispatcher(&dispatcher);
    TRVBundle bundle;
    bundle.Name = kBuildName;
    bundle.Size = archiveSize;
    bundle.Url2 = server.Url("files/build.zip");
    bundle.Version = TRVGameVersion::NewFromString("Stonemoor Alpha r100");
    // The manifest that stonemoor-publish writes beside the build (kept beside the data: hashing
    // the whole build takes a while), served as a signed list names it.
    bundle.Sha256 = RVCrypto::FileSha256Hex(archivePath);
    const std::string manifestPath = root + RVPublish::ManifestName(kBuildName);
    const std::string manifest = RVPublish::BuildManifest(
        archivePath, bundle.Sha256, RVFiles::FileExists(manifestPath) ? RVTest::ReadFile(manifestPath) : std::string());
    RVTest::WriteFile(manifestPath, manifest);
    server.Serve("/files/build.files.json", manifest, "application/json");
    TRVBundle signedBundle = bundle;
    signedBundle.Manifest = {RVPublish::ManifestName(kBuildName), static_cast<int64_t>(manifest.size()),
                             RVCrypto::Sha256Hex(manifest), server.Url("files/build.files.json")};

    // Two cases: three typical files (picked at random), and three with the largest pack of the
    // build among them (22 MB), each file changed in the middle.
    // A third: three typical files under a signed list, with the build's manifest.
    struct TCase {
      std::string Label;
      std::vector<std::string> Damaged;
      bool Signed;
    };
    const std::vector<TCase> cases = {
        {"3 typical files", TypicalFiles(), false},
        {"3 files, the largest pack among them", {"data/set9/asset_9.pak", "data/set20/asset_20.txt", "data/set33/asset_1033.pak"}, false},
        {"signed list: 3 typical files", TypicalFiles(), true}};
    TTable table({"", "damaged", "bytes fetched", "% of the build", "requests", "time (median, min..max)",
                  "directory / check / fetch / commit (median)"});
    bool within = true, withinSigned = true;
    int64_t directory = 0, manifestBytes = 0;
    int checkedFiles = 0;
    for (const auto& [label, damaged, isSigned] : cases) {
    int64_t damagedBytes = 0;
    for (const auto& path : damaged) damagedBytes += RVFiles::FileSize(build + path);
    std::vector<TRun> repairs;
    for (int r = 0; r < runs; ++r) {
      fs::remove_all(game);
      fs::copy(build, game, fs::copy_options::recursive);
      for (const auto& path : damaged) {
        std::string bytes = RVTest::ReadFile(game + path);
        for (size_t i = bytes.size() / 2; i < std::min(bytes.size(), bytes.size() / 2 + 100); ++i) bytes[i] ^= 0x5A;
        RVTest::WriteFile(game + path, bytes);
      }
      RunChild({"sync"});
      std::string failure;
      bool done = false;
      TRun run;
      const auto start = TClock::now();
      const auto onProgress = [&](const std::string& aText, float) {
        const double at = SecondsSince(start);
        if (aText.rfind("Checking ", 0) == 0) run.Directory = at;
        if (aText.rfind("Fetching ", 0) == 0) run.Check = at;
        if (aText.rfind("Repairing \"", 0) == 0 && run.Fetch == 0) run.Fetch = at;
        if (aText == "Done") run.Commit = at;
      };
      TRVRepair repair(game, api, isSigned ? signedBundle : bundle, onProgress, [&] { done = true; },
                       [&](const std::string& aText) { failure = aText; }, !isSigned);
      dispatcher.ProcessUntil([&] { return repair.Finished(); }, std::chrono::minutes(30));
      dispatcher.ProcessPending();
      run.Seconds = SecondsSince(start);
      run.Figures = repair.Figures();
      if (!done) throw std::runtime_error("the repair failed: " + failure);
      for (const auto& path : damaged)
        if (!FilesEqual(game + path, build + path)) throw std::runtime_error(path + " was not repaired");
      // Phase lengths from the moments.
      run.Commit -= run.Fetch;
      run.Fetch -= run.Check;
      run.Check -= run.Directory;
      repairs.push_back(run);
    }
    const TRVRepair::TFigures f = repairs.front().Figures;
    if (label == cases.front().Label) directory = f.DirectoryBytes;
    checkedFiles = f.FilesChecked;
    const TFigures time = Of(repairs, [](const TRun& aRun) { return aRun.Seconds; });
    const auto median = [&](double TRun::*aField) { return Fixed(Of(repairs, [&](const TRun& aRun) { return aRun.*aField; }).Median, 2); };
    table.Row({label, MiB(static_cast<double>(damagedBytes)), KiB(static_cast<double>(f.BytesFetched)),
               Fixed(100.0 * static_cast<double>(f.BytesFetched) / static_cast<double>(archiveSize), 2) + " %",
               std::to_string(f.Requests), Fixed(time.Median, 3) + " s (" + Fixed(time.Min, 3) + ".." + Fixed(time.Max, 3) + ")",
               median(&TRun::Directory) + " / " + median(&TRun::Check) + " / " + median(&TRun::Fetch) + " / " +
                   median(&TRun::Commit) + " s"});
    if (isSigned && f.WholeBuild) throw std::runtime_error("the signed repair downloaded the whole build");
    if (isSigned) manifestBytes = f.ManifestBytes;
    const double limit = 0.02 * static_cast<double>(archiveSize) + static_cast<double>(f.DirectoryBytes + f.ManifestBytes);
    if (label == cases.front().Label) within = static_cast<double>(f.BytesFetched) < limit;
    if (isSigned) withinSigned = static_cast<double>(f.BytesFetched) < limit;
    }

    // The whole build from the same server: curl, and the launcher's own download.
    std::vector<double> curl, fileGet;
    for (int r = 0; r < runs; ++r) {
      const std::string out = root + "download.zip";
      fs::remove(out);
      const auto start = TClock::now();
      const TChildRun child = RunChild({"curl", "-fsS", "--cacert", server.CaBundle(), "-o", out, bundle.Url2});
      curl.push_back(SecondsSince(start));
      if (child.ExitCode != 0 || RVFiles::FileSize(out) != archiveSize) throw std::runtime_error("curl failed");
      fs::remove(out);
      const auto start2 = TClock::now();
      api.FileGet(bundle.Url2, out, archiveSize, nullptr);
      fileGet.push_back(SecondsSince(start2));
      fs::remove(out);
    }

    // The installation into an empty folder, beside curl + unzip (and + sync: the installation
    // puts every file on the disk before its commit).
    bundle.Sha256 = RVCrypto::Sha256Hex(archive);
    std::vector<double> install, installDownload, installCommit, plain, plainSync;
    int64_t installFetched = 0;
    for (int r = 0; r < runs; ++r) {
      fs::remove_all(game);
      fs::create_directories(game);
      RunChild({"sync"});
      std::string failure;
      bool done = false;
      double downloaded = 0, committed = 0;
      const auto start = TClock::now();
      const auto onProgress = [&](const std::string& aText, float) {
        if (aText.rfind("Checking ", 0) == 0) downloaded = SecondsSince(start);
        if (aText == "Done") committed = SecondsSince(start);
      };
      TRVRepair installation(game, api, bundle, onProgress, [&] { done = true; },
                             [&](const std::string& aText) { failure = aText; }, false, true);
      dispatcher.ProcessUntil([&] { return installation.Finished(); }, std::chrono::minutes(30));
      dispatcher.ProcessPending();
      install.push_back(SecondsSince(start));
      installDownload.push_back(downloaded);
      installCommit.push_back(committed - downloaded);
      installFetched = installation.Figures().BytesFetched;
      if (!done) throw std::runtime_error("the installation failed: " + failure);
      if (r == 0)
        for (const auto& e : fs::recursive_directory_iterator(build))
          if (e.is_regular_file() && !FilesEqual(game + fs::relative(e.path(), build).string(), e.path().string()))
            throw std::runtime_error(e.path().string() + " was not installed");

      const std::string out = root + "download.zip", plainGame = root + "plain/";
      fs::remove_all(plainGame);
      fs::remove(out);
      RunChild({"sync"});
      const auto start2 = TClock::now();
      if (RunChild({"curl", "-fsS", "--cacert", server.CaBundle(), "-o", out, bundle.Url2}).ExitCode != 0 ||
          RunChild({"unzip", "-q", "-o", out, "-d", plainGame}).ExitCode != 0)
        throw std::runtime_error("curl + unzip failed");
      plain.push_back(SecondsSince(start2));
      RunChild({"sync"});
      plainSync.push_back(SecondsSince(start2));
      fs::remove(out);
      fs::remove_all(plainGame);
    }
    fs::remove_all(game);
    RVMainThread::SetDispatcher(nullptr);

    const TFigures curlTime = FiguresOf(curl), fileGetTime = FiguresOf(fileGet);
    std::printf("\nbuild: %d files, %s, archive %s (7-Zip, -mx=1); %d runs each\n", files,
                MiB(static_cast<double>(buildBytes)).c_str(), MiB(static_cast<double>(archiveSize)).c_str(), runs);
    table.Row({"whole build, curl", "", KiB(static_cast<double>(archiveSize)), "100 %", "1",
               Fixed(curlTime.Median, 3) + " s (" + Fixed(curlTime.Min, 3) + ".." + Fixed(curlTime.Max, 3) + ")", ""});
    table.Row({"whole build, FileGet", "", KiB(static_cast<double>(archiveSize)), "100 %", "1",
               Fixed(fileGetTime.Median, 3) + " s (" + Fixed(fileGetTime.Min, 3) + ".." + Fixed(fileGetTime.Max, 3) + ")", ""});
    table.Print();

    const TFigures installTime = FiguresOf(install), plainTime = FiguresOf(plain), plainSyncTime = FiguresOf(plainSync);
    TTable installs({"install into an empty folder", "bytes fetched", "time (median, min..max)", "download / stage and commit (median)"});
    installs.Row({"the launcher", KiB(static_cast<double>(installFetched)),
                  Fixed(installTime.Median, 3) + " s (" + Fixed(installTime.Min, 3) + ".." + Fixed(installTime.Max, 3) + ")",
                  Fixed(FiguresOf(installDownload).Median, 2) + " / " + Fixed(FiguresOf(installCommit).Median, 2) + " s"});
    installs.Row({"curl + unzip", KiB(static_cast<double>(archiveSize)),
                  Fixed(plainTime.Median, 3) + " s (" + Fixed(plainTime.Min, 3) + ".." + Fixed(plainTime.Max, 3) + ")", ""});
    installs.Row({"curl + unzip + sync", KiB(static_cast<double>(archiveSize)),
                  Fixed(plainSyncTime.Median, 3) + " s (" + Fixed(plainSyncTime.Min, 3) + ".." + Fixed(plainSyncTime.Max, 3) + ")",
                  ""});
    std::printf("\n");
    installs.Print();
    std::printf("\nthe installation takes %s x curl + unzip, %s x with sync\n",
                Fixed(installTime.Median / plainTime.Median, 2).c_str(), Fixed(installTime.Median / plainSyncTime.Median, 2).c_str());
    // Target: under 2 % of the build plus the directory (and the end records around it), which the
    // repair must read whatever the damage; for typical files.
    const double limit = 0.02 * static_cast<double>(archiveSize) + static_cast<double>(directory);
    std::printf("\ndirectory and end: %s; target for 3 typical files: fetched < 2 %% of the build + directory = %s: %s\n",
                KiB(static_cast<double>(directory)).c_str(), KiB(limit).c_str(), within ? "within" : "OVER");
    std::printf("signed list: manifest %s; target for 3 typical files: fetched < 2 %% of the build + directory + manifest = %s: %s\n",
                KiB(static_cast<double>(manifestBytes)).c_str(), KiB(limit + static_cast<double>(manifestBytes)).c_str(),
                withinSigned ? "within" : "OVER");
    std::printf("the check reads and hashes (CRC-32) the game's %s, %d files; under the signed list each fetched file is\n"
                "also held to the manifest's SHA-256\n",
                MiB(static_cast<double>(buildBytes)).c_str(), checkedFiles);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "repair_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
