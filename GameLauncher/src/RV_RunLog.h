#pragma once
// The run log: one text file per run in the executable's "logs" folder (or the user's own, where
// that cannot be written), one entry after another.
#include <string>

class TRVRunLog {
public:
  // <log folder>Launcher_<yyyy-mm-dd_hh-nn-ss>.log for the local time now, in the folder that
  // FolderFor gives for the executable's folder.
  static std::string DefaultFileName();
  // <aExecutableFolder>logs/, or where that cannot be written, "logs" in the user's own folder
  // (RVFiles::UserDataFolder).
  static std::string FolderFor(const std::string& aExecutableFolder);
  explicit TRVRunLog(std::string aFileName) : fLogName(std::move(aFileName)) {}
  const std::string& FileName() const { return fLogName; }
  // Appends the entry and CR LF. The file is read whole, the entry added, and written back in the
  // encoding it had (a new file: the ANSI code page, no byte-order mark), each line ended by
  // CR LF; the folder is created when missing. Raises the file layer's error.
  void Append(const std::string& aText) const;

private:
  std::string fLogName;
};

// Where a run without a window puts its lines: standard output (CR LF inside an entry as the
// system's line ends) and the run log, entry by entry. A run log that cannot be written is said
// on standard error and does not end the run.
class TRVHeadlessLog {
public:
  explicit TRVHeadlessLog(const std::string& aLogFileName) : fRunLog(aLogFileName) {}
  void Log(const std::string& aText);

private:
  TRVRunLog fRunLog;
};
