#pragma once
// The record of the game's installed files: every file that the game's builds and patches put
// into the game folder, as script paths, in "Launcher.files" in the folder's root. It changes only
// through a commit's journal, in the same transaction as the files it lists, so that a full build
// taken in place of patches (or a repair) can delete what the installed revision had and the new
// one does not, and leave alone every file the game never put there (saves, mods, screenshots).
#include <optional>
#include <string>
#include <vector>

namespace RVInstalledFiles {
// The record's name in the game folder's root; one of the launcher's own files.
static constexpr const char* FileName = "Launcher.files";

// The paths of the record in the game folder aRootPath (which ends with a separator); nullopt
// when there is none (a game installed by an older launcher). A record that is there but cannot
// be read raises ERVError.
std::optional<std::vector<std::string>> Read(const std::string& aRootPath);
// The record's content for aPaths: the header line, then each path once, sorted by byte value;
// UTF-8 without a byte-order mark, lines ending with CR LF.
std::string Text(const std::vector<std::string>& aPaths);
// The paths of a record's content: comment lines ("#") and empty lines are skipped, line ends
// may be LF or CR LF; sorted by byte value, each once.
std::vector<std::string> Parse(const std::string& aText);
}  // namespace RVInstalledFiles
