#pragma once
// The patch script: the ordered file operations of one patch, one text line each.
//   "%-6s  :  %s  :  %s  :  %s" with the keyword, FilenameFrom, FilenameFromHash, FilenameTo.
#include <cstdint>
#include <string>
#include <vector>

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
