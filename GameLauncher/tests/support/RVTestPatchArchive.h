#pragma once
// Patch archives for tests, written with libzip: the "version" entry, the "script" entry and the
// payload of every operation (new files, and diffs made by the real hdiffz.dll).
//
//   RVTest::PatchArchive patch("r100-r200");
//   patch.AddFolder("data\\maps\\")
//        .AddFile("data\\maps\\forest.map", "trees")
//        .Delete("data\\old.txt", "old content")
//        .Patch("Launcher.exe", oldBytes, newBytes);
//   server.Serve("/files/p.zip", patch.Bytes());   // or patch.SaveToFile(path)
//
// Bad archives: ScriptLine adds a raw line, Entry a raw entry, WithoutEntry drops one, Version
// changes the version text.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "RVTestSupport.h"

namespace RVTest {


// A single compressed diff from aOld to aNew made by hdiffz.dll from the working folder.
std::string MakeDiff(const std::string& aOld, const std::string& aNew);

// A ZIP archive of the entries, in order. A name ending with "/" becomes a folder entry.
// aStored: no compression; otherwise deflated.
// aModes: Unix permission bits for some entries by name, kept in the archive as a Unix packer
// keeps them.
std::string ZipBytes(const std::vector<std::pair<std::string, std::string>>& aEntries, bool aStored = false,
                     const std::map<std::string, int>& aModes = {});

// An entry as it lies in a ZIP archive, its directory's figures given apart from its data: for
// archives that lie about their entries.
struct RawZipEntry {
  std::string Name;
  std::string Data;       // as stored: deflated or not
  bool Deflated = false;
  uint32_t Crc = 0;
  uint32_t Size = 0;      // the size that the headers announce
};
// aName holding aCount zero bytes, deflated piece by piece (the test never holds them).
RawZipEntry DeflatedZeros(const std::string& aName, uint32_t aCount);
RawZipEntry StoredEntry(const std::string& aName, const std::string& aBytes);
// A ZIP archive of the entries, in order, with exactly the figures given.
std::string RawZipBytes(const std::vector<RawZipEntry>& aEntries);

class PatchArchive {
public:
  // aVersion: the text of the "version" entry, such as "r100-r200" (written with CR LF).
  explicit PatchArchive(std::string aVersion);

  // Operations, in script order, with their payload. Paths are script paths ("\" separated).
  PatchArchive& AddFolder(const std::string& aPath);
  PatchArchive& AddFile(const std::string& aPath, const std::string& aContent);
  // The script carries the MD5 of aOldContent.
  PatchArchive& Delete(const std::string& aPath, const std::string& aOldContent);
  PatchArchive& DeleteFolder(const std::string& aPath);
  // A diff from aOld to aNew in the entry aPath + ".patch"; the script carries the MD5 of aOld.
  PatchArchive& Patch(const std::string& aPath, const std::string& aOld, const std::string& aNew);

  // Raw pieces for damaged archives.
  PatchArchive& ScriptLine(const std::string& aLine);
  PatchArchive& Entry(const std::string& aName, const std::string& aBytes);
  PatchArchive& WithoutEntry(const std::string& aName);
  PatchArchive& Version(const std::string& aVersion);
  PatchArchive& Stored(bool aStored = true);
  // Unix permission bits of an entry (by entry name, "/" separated).
  PatchArchive& Mode(const std::string& aEntryName, int aMode);
  // Adds the "results" entry: size and SHA-256 of every added file and patch result, as the
  // patchmaker writes it.
  PatchArchive& WithResults(bool aWith = true);
  const std::string& ScriptText() const { return fScript; }
  int OperationCount() const { return fOperations; }
  // The archive's bytes: "version", "script", then the payload entries in the order added.
  std::string Bytes() const;
  void SaveToFile(const std::string& aPath) const;

private:
  std::string fVersion;
  std::string fScript;
  int fOperations = 0;
  std::vector<std::pair<std::string, std::string>> fEntries;
  std::vector<std::string> fOmitted;
  bool fStored = false;
  bool fWithResults = false;
  std::map<std::string, int> fModes;
  std::vector<std::pair<std::string, std::string>> fResults;  // script path, content
};

}  // namespace RVTest
