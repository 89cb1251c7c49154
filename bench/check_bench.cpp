// Version check benchmark: a file list of 10,000 bundles served over HTTPS by the in-process
// server on 127.0.0.1, checked by the launcher's controller from the VersionCheck call to the
// verdict on the main thread (the moment its done call runs there). Beside it, the parts taken
// one by one (the request alone, the JSON load, the chain assembly and its text) and curl
// fetching the same list from the same server. Each list is checked twice: unsigned, and signed
// (sm_files.sig beside it, the launcher given the public key), with the signature check alone as
// one more part; a last table puts the two side by side. Each whole check also gives the longest
// stretch for which it held the main thread (the window): under 100 ms, so that a long list never
// makes the window stop answering.
//
//   check_bench [runs]      prints the tables; runs defaults to 20 (after one warm-up run)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "RVTestHttpsServer.h"
#include "RVTestSupport.h"
#include "RV_Bundles.h"
#include "RV_Crypto.h"
#include "RV_Launcher.h"
#include "RV_ListSignature.h"
#include "RV_MainThread.h"
#include "RV_ServerAPI.h"
#include "bench_support.h"

using namespace RVBench;

namespace {

const char* const kApiPath = "index.php/apps/rodizizedaru/api/1.0/";
const int kBundles = 10000;

std::string Entry(const std::string& aName, int64_t aSize, const std::string& aBaseUrl) {
  std::string url = aBaseUrl + "files/";
  for (char c : aName) url += c == ' ' ? std::string("%20") : std::string(1, c);
  // As the publisher writes them: with the archive's SHA-256 (here of the name: never downloaded).
  return R"({"name":")" + aName + R"(","size":)" + std::to_string(aSize) + R"(,"url":")" + url + R"(","sha256":")" +
         RVCrypto::Sha256Hex(aName) + R"("})";
}

struct TScenario {
  std::string Title;
  std::string List;       // the JSON text the server sends
  std::string Installed;  // the game's "version" file
};

// Every bundle a patch to the next revision: the walk runs through all 10,000 of them.
TScenario LongChain(const std::string& aBaseUrl) {
  TScenario s{"long chain: 10,000 patches r100 -> r10100, installed r100", "[", "r100\r\n"};
  for (int i = 0; i < kBundles; ++i) {
    if (i) s.List += ",";
    s.List += Entry("Stonemoor Alpha r" + std::to_string(100 + i) + "-r" + std::to_string(101 + i) + ".zip",
                    20000000 + 7919LL * i, aBaseUrl);
  }
  s.List += "]";
  return s;
}

// A server's long history: full builds of both branches (beyond 2 GiB) and patches between
// them, the installed build two patches behind the latest.
TScenario History(const std::string& aBaseUrl) {
  TScenario s{"history: 2,500 builds x (full, patch, wip full, wip patch), installed two patches behind", "[", ""};
  const int builds = kBundles / 4;
  for (int i = 0; i < builds; ++i) {
    const std::string from = std::to_string(100 + 10 * i), to = std::to_string(110 + 10 * i);
    if (i) s.List += ",";
    s.List += Entry("Stonemoor Alpha r" + to + ".zip", 3500000000LL + 1000LL * i, aBaseUrl) + "," +
              Entry("Stonemoor Alpha r" + from + "-r" + to + ".zip", 150000000LL + 13LL * i, aBaseUrl) + "," +
              Entry("Stonemoor Alpha wip r" + to + ".zip", 3600000000LL + 1000LL * i, aBaseUrl) + "," +
              Entry("Stonemoor Alpha wip r" + from + "-r" + to + ".zip", 160000000LL + 13LL * i, aBaseUrl);
  }
  s.List += "]";
  s.Installed = "r" + std::to_string(110 + 10 * (builds - 3)) + "\r\n";
  return s;
}

const char* ChainTypeName(TRVPatchChainType aType) {
  switch (aType) {
    case TRVPatchChainType::pcNoUpdateNeeded: return "pcNoUpdateNeeded";
    case TRVPatchChainType::pcCanPatch: return "pcCanPatch";
    case TRVPatchChainType::pcNeedFullVersion: return "pcNeedFullVersion";
    case TRVPatchChainType::pcUnknownVersion: return "pcUnknownVersion";
    case TRVPatchChainType::pcServerError: return "pcServerError";
    case TRVPatchChainType::pcUnknown: return "pcUnknown";
  }
  return "?";
}

double Ms(TClock::time_point aFrom, TClock::time_point aTo) {
  return std::chrono::duration<double, std::milli>(aTo - aFrom).count();
}

// The main thread's queue, timing every procedure that it runs.
class TTimingDispatcher : public TRVQueueDispatcher {
public:
  void Post(TRVProc aProc) override {
    TRVQueueDispatcher::Post([this, aProc = std::move(aProc)] {
      const auto started = TClock::now();
      aProc();
      Longest = std::max(Longest, Ms(started, TClock::now()));
    });
  }
  double Longest = 0;  // ms
};

struct TSamples {
  std::vector<double> MainThread, Total, ToAcquired, AcquiredToVerdict, Request, Signature, Load, Chain, ChainText, CurlTransfer,
      CurlProcess;
};

// The signing key of the signed runs; nullptr: unsigned runs.
struct TSigning {
  RVCrypto::TRVEd25519KeyPair Key = RVCrypto::Ed25519Generate();
  std::string PublicKeyText() const { return RVCrypto::Base64Encode(Key.PublicKey); }
};

// The median of the whole check.
double Run(const TScenario& aScenario, int aRuns, RVTest::HttpsServer& aServer, TTimingDispatcher& aDispatcher,
           const std::string& aGameFolder, const TSigning* aSigning) {
  aServer.Serve(std::string("/") + kApiPath + "sm_files", aScenario.List, "application/json");
  const int64_t now = RVListSignature::Now();
  if (aSigning)
    aServer.Serve(std::string("/") + kApiPath + "sm_files.sig",
                  TRVListSignature::NewSigned(aScenario.List, now, now + 30 * 86400, {aSigning->Key.PrivateKeyPem}).ToText(),
                  "application/json");
  else
    aServer.ServeStatus(std::string("/") + kApiPath + "sm_files.sig", 404);
  RVTest::WriteFile(aGameFolder + "version", aScenario.Installed);
  const std::string apiUrl = aServer.Url(kApiPath);
  const std::string listUrl = apiUrl + "sm_files";

  TSamples samples;
  std::string verdict;
  int chainLinks = 0;
  for (int run = -1; run < aRuns; ++run) {  // run -1 warms up and is not counted
    const bool counted = run >= 0;

    // The whole check, as the window starts it: a fresh controller, then VersionCheck.
    {
      TRVLauncher launcher(apiUrl, aServer.CaBundle(), aSigning ? aSigning->PublicKeyText() : std::string());
      TClock::time_point acquired{}, done{};
      bool finished = false;
      aDispatcher.Longest = 0;
      const auto start = TClock::now();
      launcher.VersionCheck(
          [&](const std::string& aLine) {
            if (aLine == "Successfully acquired list of versions from the server") acquired = TClock::now();
          },
          [&] {
            done = TClock::now();
            finished = true;
          });
      if (!aDispatcher.ProcessUntil([&] { return finished; }, std::chrono::seconds(60)) || acquired == TClock::time_point{})
        throw std::runtime_error("the version check did not succeed");
      verdict = ChainTypeName(launcher.PatchChain().ChainType());
      chainLinks = launcher.PatchChain().Count();
      if (counted) {
        samples.Total.push_back(Ms(start, done));
        samples.ToAcquired.push_back(Ms(start, acquired));
        samples.AcquiredToVerdict.push_back(Ms(acquired, done));
        samples.MainThread.push_back(aDispatcher.Longest);
      }
    }

    // The request alone: a fresh client, from the call to the reply on the main thread.
    std::string body, signature;
    {
      TRVServerAPI api(apiUrl, "Launcher", aServer.CaBundle());
      bool finished = false;
      const auto start = TClock::now();
      TClock::time_point done{};
      const auto onFail = [&](const std::string& aMessage) { throw std::runtime_error("request failed: " + aMessage); };
      if (aSigning) {
        api.SignedFileListGet(
            [&](std::string&& aList, std::string&& aSignature) -> TRVProc {
              return [&, list = std::move(aList), sig = std::move(aSignature)] {
                done = TClock::now();
                body = list;
                signature = sig;
                finished = true;
              };
            },
            onFail);
      } else {
        api.FileListGet(
            [&](const std::string& aBody) {
              done = TClock::now();
              body = aBody;
              finished = true;
            },
            onFail);
      }
      aDispatcher.ProcessUntil([&] { return finished; }, std::chrono::seconds(60));
      if (counted) samples.Request.push_back(Ms(start, done));
    }

    // The signature check on the body just received.
    if (aSigning) {
      const auto start = TClock::now();
      RVListSignature::Check(body, signature, {aSigning->Key.PublicKey}, RVListSignature::Now(), 0);
      if (counted) samples.Signature.push_back(Ms(start, TClock::now()));
    }

    // The JSON load and the chain, on the body just received.
    TRVBundles bundles;
    auto start = TClock::now();
    bundles.LoadFromJsonString(body);
    bundles.AppendFromLocal(aGameFolder);
    if (counted) samples.Load.push_back(Ms(start, TClock::now()));
    const TRVGameVersion installed = TRVGameVersion::NewFromPath(aGameFolder);
    TRVPatchChain chain;
    start = TClock::now();
    chain.TryToAssemble(installed.Branch, installed.VersionTo, &bundles);
    if (counted) samples.Chain.push_back(Ms(start, TClock::now()));
    start = TClock::now();
    const std::string text = chain.GetChainAsString();
    if (counted) samples.ChainText.push_back(Ms(start, TClock::now()));
    if (text.empty()) throw std::runtime_error("no chain");

    // curl, the same list from the same server: its own transfer time, and its whole process.
    TChildOptions options;
    options.CaptureOutput = true;
    const TChildRun curl = RunChild({"curl", "-sS", "--fail", "--cacert", aServer.CaBundle(), "-o", "/dev/null", "-w",
                                     "%{time_total}", listUrl},
                                    options);
    if (curl.ExitCode != 0) throw std::runtime_error("curl failed");
    if (counted) {
      samples.CurlTransfer.push_back(std::stod(curl.Output) * 1000.0);
      samples.CurlProcess.push_back(curl.Seconds * 1000.0);
    }
  }

  std::printf("\n%s, %s\n", aScenario.Title.c_str(), aSigning ? "SIGNED list" : "unsigned list");
  std::printf("list: %d bundles, %s of JSON; verdict %s with %d link%s; %d runs after one warm-up\n\n", kBundles,
              MiB(static_cast<double>(aScenario.List.size())).c_str(), verdict.c_str(), chainLinks,
              chainLinks == 1 ? "" : "s", aRuns);
  TTable table({"ms", "median", "min", "max"});
  const auto row = [&](const std::string& aName, const std::vector<double>& aValues) {
    const TFigures f = FiguresOf(aValues);
    table.Row({aName, Fixed(f.Median), Fixed(f.Min), Fixed(f.Max)});
  };
  row("VersionCheck call -> verdict on the main thread", samples.Total);
  row("  call -> \"Successfully acquired ...\" (request, JSON load)", samples.ToAcquired);
  row("  \"Successfully acquired ...\" -> verdict (chain)", samples.AcquiredToVerdict);
  row("  longest stretch on the main thread", samples.MainThread);
  row(aSigning ? "parts alone: requests (SignedFileListGet -> reply on main thread)"
               : "parts alone: request (FileListGet -> reply on main thread)",
      samples.Request);
  if (aSigning) row("parts alone: signature check (Ed25519 over the list)", samples.Signature);
  row("parts alone: JSON load (LoadFromJsonString, local archives)", samples.Load);
  row("parts alone: chain assembly (TryToAssemble)", samples.Chain);
  row("parts alone: chain text (GetChainAsString)", samples.ChainText);
  row("reference: curl, transfer (time_total)", samples.CurlTransfer);
  row("reference: curl, whole process", samples.CurlProcess);
  table.Print();
  const double median = FiguresOf(samples.Total).Median;
  std::printf("target: verdict under 200 ms -> median %s ms, %s\n", Fixed(median).c_str(),
              median < 200 ? "within" : "OVER");
  const double held = FiguresOf(samples.MainThread).Max;
  std::printf("target: main thread never held 100 ms or more -> at most %s ms, %s\n", Fixed(held).c_str(),
              held < 100 ? "within" : "OVER");
  return median;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  try {
    RVTest::HttpsServer server;
    RVTest::TempDir game;
    RVTest::ScopedCurrentDir inGame(game.Path());
    TTimingDispatcher dispatcher;
    RVMainThread::SetDispatcher(&dispatcher);

    std::printf("Version check benchmark (HTTPS on 127.0.0.1, in-process server); load average %s\n",
                LoadAverage().c_str());
    const TSigning signing;
    TTable summary({"VersionCheck call -> verdict, median ms", "unsigned", "signed", "signed - unsigned"});
    for (const TScenario& scenario : {History(server.BaseUrl()), LongChain(server.BaseUrl())}) {
      const double unsignedMedian = Run(scenario, runs, server, dispatcher, game.Path(), nullptr);
      const double signedMedian = Run(scenario, runs, server, dispatcher, game.Path(), &signing);
      summary.Row({scenario.Title.substr(0, scenario.Title.find(':')), Fixed(unsignedMedian), Fixed(signedMedian),
                   Fixed(signedMedian - unsignedMedian)});
    }
    std::printf("\nSide by side (target: under 200 ms)\n\n");
    summary.Print();
    RVMainThread::SetDispatcher(nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "check_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
