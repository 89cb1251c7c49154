#pragma once
// Small game builds for tests: trees written to disk, zipped with the real 7-Zip, and read back
// from folders and ZIP archives for comparison.
#include <map>
#include <string>
#include <vector>

#include "RVTestSupport.h"

namespace RVTest {
// Relative path ("/" separated) -> content. A path ending with "/" is a folder (content ignored).
using TTree = std::map<std::string, std::string>;

// Writes every file and folder of aTree below aRoot (ends with "/").
void MakeTree(const std::string& aRoot, const TTree& aTree);
// Every file and folder below aRoot, folders with a trailing "/" and empty content.
TTree ReadTree(const std::string& aRoot);
// Only the files of a tree, without the folder entries.
TTree FilesOf(const TTree& aTree);
// The files below the game folder aRoot that the game's builds and patches made there: without
// the launcher's record of them (RV_InstalledFiles).
TTree GameFilesOf(const std::string& aRoot);

// Zips aTree with /usr/bin/7zz into aArchive; with aTopFolder the build sits inside that one
// folder of the archive, as some build servers pack it. Raises on a 7-Zip failure.
void ZipBuild(const std::string& aArchive, const TTree& aTree, const std::string& aTopFolder = "");
// Every entry of a ZIP archive (read with libzip): name -> content; folder entries end with "/".
TTree ReadZip(const std::string& aArchive);

// A deterministic pseudo-random content of aSize bytes.
std::string SomeBytes(size_t aSize, unsigned aSeed);

// A game at r100 in the working folder whose update aBundle to r200 (aFiles new files
// "data\file<i>.txt" holding "content <i>", then "version") was cut off before the first step of
// its commit, as the launcher leaves it: the journal lists every step, nothing of the game changed.
void InterruptedUpdate(const std::string& aBundle, int aFiles);

// Names of the entries directly inside aFolder, sorted.
std::vector<std::string> FolderEntries(const std::string& aFolder);
}  // namespace RVTest
