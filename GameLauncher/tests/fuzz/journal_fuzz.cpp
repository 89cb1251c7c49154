// The commit journal, read where the launcher reads it: the input is the journal of an interrupted
// update in a game folder of a sandbox, and the next start (RVFinishInterruptedUpdate) carries it
// out or refuses it with ERVError. Whatever it says, nothing outside the game folder changes, and
// a journal carried out is gone afterwards.
#include <filesystem>

#include "RVFuzzSupport.h"
#include "RVTestSupport.h"
#include "RV_Files.h"
#include "RV_Staging.h"

namespace fs = std::filesystem;

namespace {
// The sandbox's entries with their contents, the game folder left out.
std::string Outside(const std::string& aSandbox) {
  std::string listing;
  for (const auto& entry : fs::recursive_directory_iterator(aSandbox)) {
    const std::string name = fs::relative(entry.path(), aSandbox).generic_string();
    if (name == "game" || name.rfind("game/", 0) == 0) continue;
    listing += name + "\n";
    if (entry.is_regular_file()) listing += RVTest::ReadFile(entry.path().string()) + "\n";
  }
  return listing;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static RVTest::TempDir sandbox;
  static const std::string kOutside = [] {
    RVTest::WriteFile(sandbox / "outside/keep.txt", "keep");
    RVTest::WriteFile(sandbox / "version", "outside version");
    return Outside(sandbox.Path());
  }();
  const std::string game = sandbox / "game/";
  std::error_code ignored;
  fs::remove_all(game, ignored);
  // A game with a file of each kind, two staged files and the journal under test.
  RVTest::WriteFile(game + "version", "r100");
  RVTest::WriteFile(game + "Launcher.exe", "launcher 1");
  RVTest::WriteFile(game + "data/a.txt", "a1");
  fs::create_directories(game + "data/empty");
  RVTest::WriteFile(game + ".rvupdate/1", "staged 1");
  RVTest::WriteFile(game + ".rvupdate/2", "staged 2");
  RVTest::WriteFile(game + ".rvupdate/journal", std::string(RVFuzz::Bytes(aData, aSize)));

  const bool refused = RVFuzz::Refused([&] { RVFinishInterruptedUpdate(game, false); });
  RV_FUZZ_CHECK(Outside(sandbox.Path()) == kOutside);
  if (!refused) RV_FUZZ_CHECK(!RVFiles::PathExists(game + ".rvupdate/journal"));
  return 0;
}
