#pragma once
// The run log: one text file per run in the executable's "logs" folder, one entry after another.
#include <string>

class TRVRunLog {
public:
  // <executable folder>logs/Launcher_<yyyy-mm-dd_hh-nn-ss>.log for the local time now.
  static std::string DefaultFileName();
  explicit TRVRunLog(std::string aFileName) : fLogName(std::move(aFileName)) {}
  const std::string& FileName() const { return fLogName; }
  // Appends the entry and CR LF. The file is read whole, the entry added, and written back in the
  // encoding it had (a new file: the ANSI code page, no byte-order mark), each line ended by
  // CR LF; the folder is created when missing. Raises the file layer's error.
  void Append(const std::string& aText) const;

private:
  std::string fLogName;
};
