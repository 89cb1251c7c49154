#pragma once
// The patch script: the ordered file operations of one patch, one text line each.
//   "%-6s  :  %s  :  %s  :  %s" with the keyword, FilenameFrom, FilenameFromHash, FilenameTo.
#include <cstdint>
#include <string>
#include <vector>

#include "RV_GamePaths.h"  // the rules of script paths: IsScriptFolderPath, ScriptPathToLocal

class TRVStream;

enum class TRVPatchAction : uint8_t { paAdd = 0, paDelete = 1, paPatch = 2 };

struct TRVPatchOperation {
  TRVPatchAction Act = TRVPatchAction::paAdd;
  std::string FilenameFrom;      // file or folder to delete or patch (script path, "\" separated)
  std::string FilenameFromHash;  // MD5 text of the expected old content
  std::string FilenameTo;        // file or folder to add, or the diff's entry name

  static TRVPatchOperation NewAdd(const std::string& aFilename);
  static TRVPatchOperation NewDelete(const std::string& aFilename, const std::string& aFilenameHash);
  static TRVPatchOperation NewPatch(const std::string& aFilenameFrom, const std::string& aFilenameFromHash,
                                    const std::string& aFilenameDiff);
  // Raises ERVError "Unexpected TRVPatchAction = "<keyword>"" for an unknown keyword.
  static TRVPatchOperation NewFromLine(const std::string& aLine);
  std::string ToLine() const;

  bool operator==(const TRVPatchOperation&) const = default;
};

class TRVPatchScript {
public:
  int Count() const { return static_cast<int>(fList.size()); }
  const TRVPatchOperation& operator[](int aIndex) const { return fList.at(static_cast<size_t>(aIndex)); }
  void Add(const TRVPatchOperation& aOperation) { fList.push_back(aOperation); }
  void Clear() { fList.clear(); }
  auto begin() const { return fList.begin(); }
  auto end() const { return fList.end(); }

  // Appends the operations of the text from the stream's position to its end (BOM-aware).
  void LoadFromStream(TRVStream& aStream);
  // Writes every line with CR LF, no byte-order mark.
  void SaveToFile(const std::string& aFilename) const;
  // True when a deletion names exactly aFilename (letter case included).
  bool ContainsFileDelete(const std::string& aFilename) const;

private:
  std::vector<TRVPatchOperation> fList;
};

// The "results" entry of a patch archive: the size and SHA-256 of every file that the patch
// produces (added files and patch results), one line each, in script order:
//   "%s  :  %d  :  %s" with the script path, the size in bytes and the SHA-256 as 64 lower-case
//   hexadecimal digits; lines end with CR LF.
// Archives without it apply as well; the patcher then checks no results.
struct TRVPatchResult {
  std::string Filename;
  int64_t Size = 0;
  std::string Sha256;
  bool operator==(const TRVPatchResult&) const = default;
};

class TRVPatchResults {
public:
  static const char* const EntryName;  // "results"

  void Add(const TRVPatchResult& aResult) { fList.push_back(aResult); }
  int Count() const { return static_cast<int>(fList.size()); }
  auto begin() const { return fList.begin(); }
  auto end() const { return fList.end(); }
  // The result listed for a script path (compared exactly), or nullptr.
  const TRVPatchResult* Find(const std::string& aFilename) const;

  std::string ToText() const;
  // Raises ERVError "Unexpected line in the patch results: "<line>"" for a malformed line.
  static TRVPatchResults FromText(const std::string& aText);

private:
  std::vector<TRVPatchResult> fList;
};
