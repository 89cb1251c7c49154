// Behind benchmark: a game 10 revisions behind the latest, where the full build is cheaper than
// the chain of patches. Every revision replaced one large pack (8 MB of random bytes) with a new
// one, so that the 10 patches together carry 80 MB while the full build holds the game once
// (about 48 MB). The tests' in-process HTTPS server lists the 10 patches and the full build (served
// with ranges). "Update" prices the ways and takes the cheapest: here the full build, through the
// repair, which fetches only the build's directory and the entries that differ. Beside it: the
// chain of the first-match walk applied by the patch worker (what "Update" took before), and curl
// downloading the whole build from the same server.
//
//   behind_bench <data folder> [runs]     default 3 runs
//
// The builds and patches are generated once into <data folder>/behind/ (deterministic).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "RVTestBuilds.h"
#include "RVTestHttpsServer.h"
#include "RVTestPatchArchive.h"
#include "RVTestSupport.h"
#include "RV_Files.h"
#include "RV_Launcher.h"
#include "RV_MainThread.h"
#include "RV_Patcher.h"
#include "RV_Utils.h"
#include "bench_support.h"

namespace fs = std::filesystem;
using namespace RVBench;

namespace {

constexpr int kFirst = 100, kBehind = 10;
constexpr size_t kPackSize = 8 << 20;
constexpr int kFiles = 190;
const char* const kDataStamp = "behind bench data 1";
const char* const kApi = "index.php/apps/rodizizedaru/api/1.0/";

std::string Pack(int aRevision) { return "data/movie_" + std::to_string(aRevision) + ".bin"; }
std::string PatchName(int aFrom) {
  return "Stonemoor Alpha r" + std::to_string(aFrom) + "-r" + std::to_string(aFrom + 1) + ".zip";
}
std::string BuildName() { return "Stonemoor Alpha r" + std::to_string(kFirst + kBehind) + ".zip"; }
std::string Version(int aRevision) { return "r" + std::to_string(aRevision) + "\r\n"; }

// The game at r100 (without its pack), about 40 MB: half text, half random bytes.
RVTest::TTree BaseFiles() {
  RVTest::TTree tree;
  std::mt19937 random(2026);
  for (int i = 0; i < kFiles; ++i) {
    const size_t size = 50000 + random() % 320000;
    std::string bytes = RVTest::SomeBytes(size, 500 + static_cast<unsigned>(i));
    if (i % 2 == 0)
      for (char& c : bytes) c = "stone moor\r\n"[static_cast<unsigned char>(c) % 12];
    tree["data/set" + std::to_string(i % 10) + "/asset_" + std::to_string(i) + ".dat"] = bytes;
  }
  return tree;
}

// The diff library that writes the patches' "version" diffs is read from the working folder.
void Generate(const std::string& aRoot) {
  std::printf("generating r%d, its %d patches and the full build r%d (once) in %s ...\n", kFirst, kBehind,
              kFirst + kBehind, aRoot.c_str());
  std::fflush(stdout);
  fs::remove_all(aRoot);
  RVTest::TTree game = BaseFiles();
  game["version"] = Version(kFirst);
  game[Pack(kFirst)] = RVTest::SomeBytes(kPackSize, kFirst);
  RVTest::MakeTree(aRoot + "r100/", game);
  for (int r = kFirst; r < kFirst + kBehind; ++r) {
    const std::string next = RVTest::SomeBytes(kPackSize, static_cast<unsigned>(r + 1));
    std::string from = Pack(r), to = Pack(r + 1);
    std::replace(from.begin(), from.end(), '/', '\\');
    std::replace(to.begin(), to.end(), '/', '\\');
    RVTest::PatchArchive("r" + std::to_string(r) + "-r" + std::to_string(r + 1))
        .Stored()
        .Patch("version", Version(r), Version(r + 1))
        .Delete(from, game[Pack(r)])
        .AddFile(to, next)
        .SaveToFile(aRoot + PatchName(r));
    game.erase(Pack(r));
    game[Pack(r + 1)] = next;
    game["version"] = Version(r + 1);
  }
  RVTest::MakeTree(aRoot + "latest/", game);
  RVTest::ZipBuild(aRoot + BuildName(), game);
  RVTest::WriteFile(aRoot + "stamp", kDataStamp);
}

// The body bytes that the server sent for the requests to the files: a range's length, or the
// whole file.
int64_t BytesServed(const std::vector<RVTest::HttpsRequestRecord>& aRequests, const std::map<std::string, int64_t>& aSizes,
                    int* aCount) {
  int64_t bytes = 0;
  *aCount = 0;
  for (const auto& request : aRequests) {
    const auto size = aSizes.find(request.Path);
    if (size == aSizes.end()) continue;
    ++*aCount;
    const std::string range = request.Header("Range");
    if (range.rfind("bytes=", 0) != 0) {
      bytes += size->second;
      continue;
    }
    const size_t dash = range.find('-');
    const int64_t first = std::stoll(range.substr(6, dash - 6));
    const std::string last = range.substr(dash + 1);
    bytes += (last.empty() ? size->second : std::stoll(last) + 1) - first;
  }
  return bytes;
}

struct TRun {
  double Seconds = 0;
  int64_t Bytes = 0;
  int Requests = 0;
  int LeftAlone = 0;  // files of the game that the latest build does not hold
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: behind_bench <data folder> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  try {
    std::printf("load average: %s\n", LoadAverage().c_str());
    const std::string root = RVFiles::IncludeTrailingDelimiter(RVFiles::ExpandFileName(argv[1])) + "behind/";
    if (!RVFiles::FileExists(root + "stamp") || RVTest::ReadFile(root + "stamp") != kDataStamp) Generate(root);
    const std::string diffLibrary = RVFiles::ExpandFileName("hdiffz.dll");
    const std::string game = root + "game/";
    const RVTest::TTree latest = RVTest::FilesOf(RVTest::ReadTree(root + "latest/"));

    RVTest::HttpsServer server;
    std::map<std::string, int64_t> sizes;  // served path -> size
    nlohmann::json list = nlohmann::json::array();
    int64_t chainBytes = 0;
    for (int r = kFirst; r < kFirst + kBehind; ++r) {
      const std::string path = "/files/p" + std::to_string(r) + ".zip";
      const std::string bytes = RVTest::ReadFile(root + PatchName(r));
      server.ServeFile(path, {.Body = bytes, .ETag = "\"p" + std::to_string(r) + "\""});
      sizes[path] = static_cast<int64_t>(bytes.size());
      chainBytes += static_cast<int64_t>(bytes.size());
      list.push_back({{"name", PatchName(r)}, {"size", bytes.size()}, {"url", server.Url(path.substr(1))}});
    }
    const std::string build = RVTest::ReadFile(root + BuildName());
    const auto buildSize = static_cast<int64_t>(build.size());
    server.ServeFile("/files/build.zip", {.Body = build, .ETag = "\"build\""});
    sizes["/files/build.zip"] = buildSize;
    list.push_back({{"name", BuildName()}, {"size", build.size()}, {"url", server.Url("files/build.zip")}});
    server.Serve(std::string("/") + kApi + "sm_files", list.dump(), "application/json");

    TRVQueueDispatcher dispatcher;
    RVMainThread::SetDispatcher(&dispatcher);
    std::string line;
    std::vector<TRun> cheapest, walk, curl;
    for (int r = 0; r < runs; ++r) {
      for (const bool chain : {false, true}) {
        fs::remove_all(game);
        fs::copy(root + "r100/", game, fs::copy_options::recursive);
        fs::copy_file(diffLibrary, game + "hdiffz.dll");
        RunChild({"sync"});
        RVTest::ScopedCurrentDir inGame(game);
        TRVLauncher launcher(server.Url(kApi), server.CaBundle());
        bool checked = false;
        launcher.VersionCheck([](const std::string&) {}, [&] { checked = true; });
        dispatcher.ProcessUntil([&] { return checked; }, std::chrono::minutes(1));
        if (launcher.PatchChain().ChainType() != TRVPatchChainType::pcCanPatch)
          throw std::runtime_error("the check found no chain");
        server.ClearRequests();
        bool done = false;
        std::string failure;
        std::vector<std::string> lines;
        const auto onProgress = [&](const std::string& aText, float) { lines.push_back(aText); };
        const auto onDone = [&] { done = true; };
        const auto onFail = [&](const std::string& aText) { failure = aText; };
        TRun run;
        const auto start = TClock::now();
        if (chain) {
          TRVPatcher patcher(game, launcher.ServerAPI(), launcher.PatchChain(), onProgress, onDone, onFail);
          dispatcher.ProcessUntil([&] { return patcher.Finished(); }, std::chrono::minutes(30));
          dispatcher.ProcessPending();
        } else {
          launcher.UpdateGame(onProgress, onDone, onFail);
          dispatcher.ProcessUntil([&] { return !launcher.IsUpdating(); }, std::chrono::minutes(30));
          dispatcher.ProcessPending();
          if (!lines.empty()) line = lines.front();
        }
        run.Seconds = SecondsSince(start);
        if (!done) throw std::runtime_error("the update failed: " + failure);
        run.Bytes = BytesServed(server.Requests(), sizes, &run.Requests);
        // The repair leaves the files that the build does not hold (the old pack) where they are.
        RVTest::TTree now = RVTest::FilesOf(RVTest::ReadTree(game));
        now.erase("hdiffz.dll");
        for (const auto& [path, content] : latest)
          if (!now.count(path) || now[path] != content) throw std::runtime_error(path + " is not the latest build's");
        run.LeftAlone = static_cast<int>(now.size() - latest.size());
        (chain ? walk : cheapest).push_back(run);
      }
      const std::string out = root + "download.zip";
      fs::remove(out);
      TRun run;
      const auto start = TClock::now();
      const TChildRun child = RunChild({"curl", "-fsS", "--cacert", server.CaBundle(), "-o", out, server.Url("files/build.zip")});
      run.Seconds = SecondsSince(start);
      if (child.ExitCode != 0 || RVFiles::FileSize(out) != buildSize) throw std::runtime_error("curl failed");
      run.Bytes = buildSize;
      run.Requests = 1;
      curl.push_back(run);
      fs::remove(out);
    }
    fs::remove_all(game);
    RVMainThread::SetDispatcher(nullptr);

    int64_t gameBytes = 0;
    for (const auto& [path, content] : latest) gameBytes += static_cast<int64_t>(content.size());
    std::printf("\ngame r%d, %d revisions behind r%d: %d files, %s; %d patches %s in all, full build %s; %d runs each\n",
                kFirst, kBehind, kFirst + kBehind, static_cast<int>(latest.size()),
                MiB(static_cast<double>(gameBytes)).c_str(), kBehind,
                MiB(static_cast<double>(chainBytes)).c_str(), MiB(static_cast<double>(buildSize)).c_str(), runs);
    std::printf("the way taken: %s\n\n", line.c_str());
    TTable table({"", "bytes fetched", "% of the chain", "requests", "time (median, min..max)", "files left alone"});
    const auto row = [&](const std::string& aLabel, const std::vector<TRun>& aRuns) {
      const TFigures time = Of(aRuns, [](const TRun& aRun) { return aRun.Seconds; });
      const TRun& first = aRuns.front();
      table.Row({aLabel, MiB(static_cast<double>(first.Bytes)),
                 Fixed(100.0 * static_cast<double>(first.Bytes) / static_cast<double>(chainBytes), 1) + " %",
                 std::to_string(first.Requests),
                 Fixed(time.Median, 3) + " s (" + Fixed(time.Min, 3) + ".." + Fixed(time.Max, 3) + ")",
                 std::to_string(first.LeftAlone)});
    };
    row("\"Update\": the cheapest way", cheapest);
    row("the walk's chain of 10 patches", walk);
    row("whole build, curl", curl);
    table.Print();
    const int64_t fetched = cheapest.front().Bytes;
    std::printf("\ntarget: \"Update\" fetches no more than the cheaper of the chain and the full build (%s): %s\n",
                MiB(static_cast<double>(std::min(chainBytes, buildSize))).c_str(),
                fetched <= std::min(chainBytes, buildSize) ? "within" : "OVER");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "behind_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
