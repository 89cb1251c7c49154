#pragma once
// Bundles (build and patch archives known from the server or the game folder) and the patch
// chain that leads from the installed revision to the latest one.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "RV_GameVersion.h"

enum class TRVBundleLocation : uint8_t { blServer = 0, blLocal = 1 };

class TRVBundle {
public:
  TRVBundleLocation Location = TRVBundleLocation::blServer;
  std::string Name;
  int64_t Size = 0;
  std::string Url2;  // download address, or the full path of a local archive
  TRVGameVersion Version;
  // The archive's SHA-256 as the file list gives it (hexadecimal); empty when it gives none and for
  // local archives.
  std::string Sha256;
  // A full build's list of files (path, size, SHA-256 of each), published beside it; the list's
  // entry for the build names it in "manifest": {"name", "size", "sha256", "url"}. Empty Url: the
  // list names none (or one without a usable size and SHA-256), and the build is repaired without.
  struct TManifest {
    std::string Name;
    int64_t Size = 0;
    std::string Sha256;
    std::string Url;
  } Manifest;
  bool HasManifest() const { return !Manifest.Url.empty(); }

  // Raises ERVError with the reason when the bundle carries a SHA-256 and aBytes, the archive as
  // downloaded, differ from it in size or digest; a bundle without one accepts any bytes.
  void CheckDownload(std::string_view aBytes) const;
  // The same for a download of aSize bytes whose SHA-256 (lower-case hexadecimal) is aSha256.
  void CheckDownload(int64_t aSize, const std::string& aSha256) const;

  // aJson is the text of one JSON object of the file list.
  static std::unique_ptr<TRVBundle> CreateFromJson(const std::string& aJson);
  static std::unique_ptr<TRVBundle> CreateFromLocalFile(const std::string& aFilename);
};

class TRVBundles {
public:
  // Replaces the list with the server's; raises the JSON reader's error (bundles before the
  // failing element stay).
  void LoadFromJsonString(const std::string& aJson);
  // Appends the "*.zip" archives directly in aPath (ends with a separator), sorted by name.
  void AppendFromLocal(const std::string& aPath);
  // The same under a signed list (the bundles held now): an archive takes part only when its size
  // and SHA-256 equal those of a server bundle of the list, and then carries that bundle's version
  // and SHA-256. Every other archive (or one that cannot be read) is left out; the lines returned
  // say so, one per archive.
  std::vector<std::string> AppendListedFromLocal(const std::string& aPath);
  // Highest VersionTo of the branch, earliest in list order on a tie; nullptr when none.
  TRVBundle* FindLatestVersion(TRVGameBranch aBranch) const;
  int Count() const { return static_cast<int>(fList.size()); }
  TRVBundle& Items(int aIndex) const;  // raises ERVError out of range
  void Clear() { fList.clear(); }
  void Add(std::unique_ptr<TRVBundle> aBundle) { fList.push_back(std::move(aBundle)); }

private:
  std::vector<std::unique_ptr<TRVBundle>> fList;
};

enum class TRVPatchChainType : uint8_t {
  pcNoUpdateNeeded = 0,
  pcCanPatch = 1,
  pcNeedFullVersion = 2,
  pcUnknownVersion = 3,
  pcServerError = 4,
  pcUnknown = 5
};

// The chain refers to bundles of a TRVBundles list; it owns none of them.
class TRVPatchChain {
public:
  void TryToAssemble(TRVGameBranch aBranch, int32_t aVersionFrom, const TRVBundles* aFileList);
  // The same verdicts, but the chain is the one of the branch's patches (server and local, any
  // order, cumulative ones too) that downloads the fewest bytes to the latest revision: a local
  // archive costs nothing; on a tie, fewer patches (the same list always gives the same chain).
  // Where no patches lead there, pcNeedFullVersion with the latest bundle, as TryToAssemble
  // gives it.
  void AssembleCheapest(TRVGameBranch aBranch, int32_t aVersionFrom, const TRVBundles* aFileList);
  // The bytes that the chain downloads: the sizes of its server bundles.
  int64_t DownloadSize() const;
  // Bundles of the chain that lie in the game folder.
  int LocalCount() const;
  // "%d -> %d (%s)" per bundle, joined with CR LF, none after the last.
  std::string GetChainAsString() const;
  TRVPatchChainType ChainType() const { return fChainType; }

  int Count() const { return static_cast<int>(fList.size()); }
  TRVBundle& Items(int aIndex) const { return *fList.at(static_cast<size_t>(aIndex)); }
  TRVBundle* Last() const { return fList.empty() ? nullptr : fList.back(); }
  void Clear() { fList.clear(); }
  void Add(TRVBundle* aBundle) { fList.push_back(aBundle); }

private:
  // The verdicts that need no walk; the branch's latest bundle when a chain is to be found.
  TRVBundle* BeginAssembly(TRVGameBranch aBranch, int32_t aVersionFrom, const TRVBundles* aFileList);
  void EndAssembly(TRVBundle* aLatest);

  std::vector<TRVBundle*> fList;
  int32_t fVersionFrom = 0;
  TRVPatchChainType fChainType = TRVPatchChainType::pcNoUpdateNeeded;
};
