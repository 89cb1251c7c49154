// The Windows side of the file module: the wide-character API on long paths, MoveFileExW with
// write-through for every rename that must survive a power cut, FlushFileBuffers for the data.
#include "RV_Files.h"

#include <windows.h>
#include <restartmanager.h>
#include <sddl.h>
#include <shlobj.h>
#include <tlhelp32.h>
#undef DeleteFile
#undef CopyFile

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "RV_Assert.h"
#include "RV_Streams.h"
#include "RV_Text.h"

namespace RVFiles {

namespace {
struct THandleCloser {
  void operator()(HANDLE aHandle) const {
    if (aHandle && aHandle != INVALID_HANDLE_VALUE) CloseHandle(aHandle);
  }
};
using THandle = std::unique_ptr<void, THandleCloser>;

std::string LastErrorText() { return RVText::SystemErrorText(GetLastError()); }

[[noreturn]] void RaiseCreate(const std::string& aPath, DWORD aError) {
  throw ERVError("Cannot create file \"" + aPath + "\". " + RVText::SystemErrorText(aError));
}

bool IsMissing(DWORD aError) { return aError == ERROR_FILE_NOT_FOUND || aError == ERROR_PATH_NOT_FOUND; }

DWORD Attributes(const std::string& aPath) {
  return aPath.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(WidePath(aPath).c_str());
}

// The system's own path text without a long-path prefix, with its separators.
std::string FromSystemPath(std::wstring aPath) {
  if (aPath.rfind(L"\\\\?\\UNC\\", 0) == 0)
    aPath = L"\\" + aPath.substr(7);
  else if (aPath.rfind(L"\\\\?\\", 0) == 0)
    aPath = aPath.substr(4);
  return RVText::WideToUtf8(aPath);
}

bool Move(const std::string& aFrom, const std::string& aTo, DWORD aFlags) {
  return MoveFileExW(WidePath(aFrom).c_str(), WidePath(aTo).c_str(), aFlags) != 0;
}

// Replaces aTo by aFrom in one step and on the disk when this returns; a read-only aTo is
// replaced as well, as on other systems.
bool MoveReplacing(const std::string& aFrom, const std::string& aTo) {
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (Move(aFrom, aTo, kFlags)) return true;
  const DWORD error = GetLastError();
  const DWORD attributes = Attributes(aTo);
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(WidePath(aTo).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (Move(aFrom, aTo, kFlags)) return true;
    const DWORD again = GetLastError();
    SetFileAttributesW(WidePath(aTo).c_str(), attributes);
    SetLastError(again);
    return false;
  }
  SetLastError(error);
  return false;
}

// A file that another program holds (or a scanner that looks at a new file for a moment).
bool IsInUse(DWORD aError) {
  return aError == ERROR_SHARING_VIOLATION || aError == ERROR_LOCK_VIOLATION || aError == ERROR_ACCESS_DENIED;
}

// Runs aTry until it succeeds, fails for another reason than a file in use, or the retry time is
// spent, with a growing pause between tries; the last error stays in GetLastError.
template <typename TTry>
bool RetryWhileInUse(TTry aTry) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(InUseRetryTime());
  std::chrono::milliseconds pause(50);
  for (;;) {
    if (aTry()) return true;
    const DWORD error = GetLastError();
    if (!IsInUse(error) || std::chrono::steady_clock::now() + pause > deadline) {
      SetLastError(error);
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

// Copies aFrom to a temporary file beside aTo, flushes it and moves it over aTo.
void CopyReplacing(const std::string& aFrom, const std::string& aTo) {
  const std::string temp = TemporaryNameBeside(aTo);
  try {
    {
      TRVFileStream source(aFrom, TRVFileMode::fmOpenRead);
      TRVFileStream target(temp, TRVFileMode::fmCreate);
      target.CopyFrom(source);
      target.Flush();
    }
    const DWORD attributes = Attributes(aFrom);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
      SetFileAttributesW(WidePath(temp).c_str(), FILE_ATTRIBUTE_READONLY);
    if (!MoveReplacing(temp, aTo)) RaiseCreate(aTo, GetLastError());
  } catch (...) {
    SetFileAttributesW(WidePath(temp).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(WidePath(temp).c_str());
    throw;
  }
}

THandle OpenForFlush(const std::string& aPath, DWORD aFlags) {
  return THandle(CreateFileW(WidePath(aPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, aFlags,
                             nullptr));
}
}  // namespace

bool FileExists(const std::string& aPath) {
  const DWORD attributes = Attributes(aPath);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& aPath) {
  const DWORD attributes = Attributes(aPath);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(const std::string& aPath) { return Attributes(aPath) != INVALID_FILE_ATTRIBUTES; }

namespace {
std::string WithoutTrailingDelimiter(std::string aPath) {
  while (aPath.size() > 1 && (aPath.back() == '\\' || aPath.back() == '/') && aPath[aPath.size() - 2] != ':')
    aPath.pop_back();
  return aPath;
}
}  // namespace

// GetFileAttributesW describes a reparse point itself, not its target.
bool IsLink(const std::string& aPath) {
  const DWORD attributes = Attributes(WithoutTrailingDelimiter(aPath));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool DeleteLink(const std::string& aPath) {
  const std::string path = WithoutTrailingDelimiter(aPath);
  const DWORD attributes = Attributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileW(WidePath(path).c_str()) != 0;
  // A folder link or junction is removed as a folder entry, which leaves its target alone.
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  return RemoveDirectoryW(WidePath(path).c_str()) != 0;
}

int64_t FileSize(const std::string& aPath) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (aPath.empty() || !GetFileAttributesExW(WidePath(aPath).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return -1;
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

bool SameFile(const std::string& aPath1, const std::string& aPath2) {
  const auto identity = [](const std::string& aPath, BY_HANDLE_FILE_INFORMATION& aInfo) {
    const THandle file(CreateFileW(WidePath(aPath).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file.get() != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file.get(), &aInfo);
  };
  BY_HANDLE_FILE_INFORMATION info1{}, info2{};
  return identity(aPath1, info1) && identity(aPath2, info2) &&
         info1.dwVolumeSerialNumber == info2.dwVolumeSerialNumber && info1.nFileIndexHigh == info2.nFileIndexHigh &&
         info1.nFileIndexLow == info2.nFileIndexLow;
}

std::string ExpandFileName(const std::string& aPath) {
  std::wstring wide = RVText::Utf8ToWide(aPath);
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return aPath;
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  full.resize(written < length ? written : 0);
  return FromSystemPath(full);
}

std::string CurrentDirectory() {
  const DWORD length = GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(length, L'\0');
  const DWORD written = GetCurrentDirectoryW(length, folder.data());
  folder.resize(written < length ? written : 0);
  return IncludeTrailingDelimiter(FromSystemPath(folder));
}

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD written = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (written == 0) throw ERVError("Cannot find the program's own path. " + LastErrorText());
    if (written < path.size()) {
      path.resize(written);
      return FromSystemPath(path);
    }
    path.resize(path.size() * 2);
  }
}

std::string ExecutableFolder() { return ExtractFilePath(ExecutablePath()); }

namespace {
// Calls aVisit with the name and the attributes of every entry of aFolder but "." and "..";
// false when the folder cannot be listed (the system's error is left in GetLastError).
template <typename TVisit>
bool ForEachEntry(const std::string& aFolder, TVisit aVisit) {
  struct TFindCloser {
    void operator()(HANDLE aFind) const {
      if (aFind != INVALID_HANDLE_VALUE) FindClose(aFind);
    }
  };
  WIN32_FIND_DATAW entry{};
  const std::wstring pattern = WidePath(IncludeTrailingDelimiter(aFolder)) + L"*";
  // Closed however the visit ends: an open search keeps the folder from being removed.
  const std::unique_ptr<void, TFindCloser> find(FindFirstFileExW(
      pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (find.get() == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;  // an empty drive
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    aVisit(RVText::WideToUtf8(name), entry.dwFileAttributes);
  } while (FindNextFileW(find.get(), &entry));
  return true;
}

std::vector<std::string> List(const std::string& aFolder, bool aFolders) {
  if (aFolder.empty()) throw ERVError("The system cannot find the path specified");
  const std::string base = IncludeTrailingDelimiter(aFolder);
  std::vector<std::string> result;
  if (!DirectoryExists(aFolder) || !ForEachEntry(aFolder, [&](const std::string& aName, DWORD aAttributes) {
        const bool isDir = (aAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (isDir == aFolders) result.push_back(base + aName);
      })) {
    const DWORD error = DirectoryExists(aFolder) ? GetLastError() : ERROR_PATH_NOT_FOUND;
    throw ERVError("Cannot list folder \"" + aFolder + "\". " + RVText::SystemErrorText(error));
  }
  return result;
}

// aPath without its separators at the end (a drive's root keeps its own).
std::string WithoutTrailingDelimiters(std::string aPath) {
  while (aPath.size() > 1 && std::string_view(PathDelimiters).find(aPath.back()) != std::string_view::npos &&
         !(aPath.size() == 3 && aPath[1] == ':'))
    aPath.pop_back();
  return aPath;
}
}  // namespace

std::vector<std::string> ListFiles(const std::string& aFolder) { return List(aFolder, false); }
std::vector<std::string> ListFolders(const std::string& aFolder) { return List(aFolder, true); }

void ForceDirectories(const std::string& aFolder) {
  if (aFolder.empty() || DirectoryExists(aFolder)) return;
  const std::string folder = WithoutTrailingDelimiters(aFolder);
  const std::string parent = WithoutTrailingDelimiters(ExtractFilePath(folder));
  if (!parent.empty() && parent != folder) ForceDirectories(parent);
  if (!CreateDirectoryW(WidePath(folder).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    throw ERVError("Unable to create directory \"" + aFolder + "\". " + LastErrorText());
  if (!DirectoryExists(aFolder)) throw ERVError("Unable to create directory \"" + aFolder + "\". A file is in the way");
}

bool DeleteFile(const std::string& aPath) {
  if (aPath.empty()) return false;
  const std::wstring path = WidePath(aPath);
  if (DeleteFileW(path.c_str())) return true;
  // A read-only file is deleted as on Linux, where the folder's rights decide.
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY) ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  if (!SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) return false;
  if (DeleteFileW(path.c_str())) return true;
  SetFileAttributesW(path.c_str(), attributes);
  return false;
}

bool RemoveDir(const std::string& aPath) { return !aPath.empty() && RemoveDirectoryW(WidePath(aPath).c_str()) != 0; }

void DeleteTree(const std::string& aPath) {
  const std::string path = WithoutTrailingDelimiters(aPath);
  const DWORD attributes = Attributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  const std::wstring wide = WidePath(path);
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    DeleteFileW(wide.c_str());
    return;
  }
  // A junction or a folder link goes by itself; what it points to stays.
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    std::vector<std::string> entries;
    ForEachEntry(path, [&](const std::string& aName, DWORD) { entries.push_back(IncludeTrailingDelimiter(path) + aName); });
    for (const std::string& entry : entries) DeleteTree(entry);
  }
  RemoveDirectoryW(wide.c_str());
}

bool RenameFile(const std::string& aFrom, const std::string& aTo) {
  if (PathExists(aTo)) return false;
  return Move(aFrom, aTo, MOVEFILE_WRITE_THROUGH);
}

bool CopyFile(const std::string& aFrom, const std::string& aTo) {
  return CopyFileW(WidePath(aFrom).c_str(), WidePath(aTo).c_str(), FALSE) != 0;
}

void SyncFile(const std::string& aPath) {
  // A file to flush is writable: permission bits are set after the flush.
  const THandle file = OpenForFlush(aPath, FILE_ATTRIBUTE_NORMAL);
  if (file.get() == INVALID_HANDLE_VALUE)
    throw ERVError("Cannot open file \"" + aPath + "\". " + RVText::SystemErrorText(GetLastError()));
  if (!FlushFileBuffers(file.get())) throw ERVError("Cannot write file \"" + aPath + "\". " + LastErrorText());
  NotifySync(aPath);
}

void SyncFolder(const std::string& aFolder) {
  // Renames are written through (MOVEFILE_WRITE_THROUGH); a folder's own flush also covers the
  // names made or removed in it, where the file system takes one.
  const THandle folder = OpenForFlush(aFolder, FILE_FLAG_BACKUP_SEMANTICS);
  if (folder.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (IsMissing(error) || error == ERROR_ACCESS_DENIED) return;
    throw ERVError("Cannot open folder \"" + aFolder + "\". " + RVText::SystemErrorText(error));
  }
  if (!FlushFileBuffers(folder.get())) {
    const DWORD error = GetLastError();
    if (error != ERROR_INVALID_FUNCTION && error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_PARAMETER)
      throw ERVError("Cannot write folder \"" + aFolder + "\". " + RVText::SystemErrorText(error));
  }
  NotifySync(aFolder);
}

void MoveFileReplacing(const std::string& aFrom, const std::string& aTo) {
  // A folder where the file belongs is refused (access denied) as the move would be, without the
  // wait for a program to let go of a file.
  const DWORD target = Attributes(aTo);
  if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) && !(target & FILE_ATTRIBUTE_REPARSE_POINT))
    RaiseCreate(aTo, ERROR_ACCESS_DENIED);
  if (RetryWhileInUse([&] { return MoveReplacing(aFrom, aTo); })) return;
  const DWORD error = GetLastError();
  if (error != ERROR_NOT_SAME_DEVICE) RaiseCreate(aTo, error);
  CopyReplacing(aFrom, aTo);
  DeleteFileW(WidePath(aFrom).c_str());
}

void LinkOrCopyFileReplacing(const std::string& aFrom, const std::string& aTo) {
  const std::string temp = TemporaryNameBeside(aTo);
  if (!CreateHardLinkW(WidePath(temp).c_str(), WidePath(aFrom).c_str(), nullptr)) {
    CopyReplacing(aFrom, aTo);
    return;
  }
  if (!MoveReplacing(temp, aTo)) {
    const DWORD error = GetLastError();
    DeleteFileW(WidePath(temp).c_str());
    RaiseCreate(aTo, error);
  }
}

namespace {
// FILE_RENAME_INFO with the flags of FileRenameInfoEx (Windows 10 1607 and later).
struct TRenameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
// FileRenameInfoEx, which the headers declare only for Windows 10 builds.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames aFrom over aTo in one step with POSIX semantics: the old aTo goes even while it is held
// open. False (the system's error left behind) where the system or the file system does not
// take such a rename, or refuses it.
bool PosixRenameReplacing(const std::string& aFrom, const std::string& aTo) {
  const THandle file(CreateFileW(WidePath(aFrom).c_str(), DELETE | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return false;
  const std::wstring target = WidePath(aTo);
  std::vector<char> buffer(sizeof(TRenameInfoEx) + target.size() * sizeof(WCHAR));
  auto* info = reinterpret_cast<TRenameInfoEx*>(buffer.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::copy(target.begin(), target.end(), info->FileName);
  if (!SetFileInformationByHandle(file.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()))) return false;
  // The new name reaches the disk with the file's metadata.
  FlushFileBuffers(file.get());
  return true;
}

// True where the file system beside aPath takes a rename with POSIX semantics (tried on two files
// of its own).
bool TakesPosixRename(const std::string& aPath) {
  const std::string from = TemporaryNameBeside(aPath), to = TemporaryNameBeside(aPath);
  for (const std::string& name : {from, to}) {
    const THandle file(CreateFileW(WidePath(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return false;
  }
  const bool taken = PosixRenameReplacing(from, to);
  DeleteFileW(WidePath(from).c_str());
  DeleteFileW(WidePath(to).c_str());
  return taken;
}
}  // namespace

void ReplaceRunningFile(const std::string& aNew, const std::string& aTarget, const std::string& aKeep) {
  if (!FileExists(aTarget)) return MoveFileReplacing(aNew, aTarget);
  // An earlier kept file goes unless it is in use (then the program was started from it, and the
  // target is free to be replaced).
  if (PathExists(aKeep) && !SameFile(aKeep, aTarget)) DeleteFileW(WidePath(aKeep).c_str());
  // Where the new file can then go over the name in one step, the old content gets its second name
  // first, so that the target's name never goes away. (Elsewhere a second name of a running
  // program's file could be removed only after it has ended.)
  if (!PathExists(aKeep) && TakesPosixRename(aTarget))
    CreateHardLinkW(WidePath(aKeep).c_str(), WidePath(aTarget).c_str(), nullptr);
  // With the old content kept (or not to be kept), the new file goes over the name in one step
  // where the system allows it. Tried once: a running program's file is refused for good.
  if (PathExists(aKeep) && (PosixRenameReplacing(aNew, aTarget) || MoveReplacing(aNew, aTarget))) return;
  // A running program's file that the system will not replace: it goes aside (to the kept name,
  // or a temporary one where that is a name of its own already), and the new file follows at once.
  const std::string aside = PathExists(aKeep) ? TemporaryNameBeside(aTarget) : aKeep;
  if (!RetryWhileInUse([&] { return Move(aTarget, aside, MOVEFILE_WRITE_THROUGH); })) RaiseCreate(aTarget, GetLastError());
  if (RetryWhileInUse([&] { return MoveReplacing(aNew, aTarget); })) return;
  const DWORD error = GetLastError();
  Move(aside, aTarget, MOVEFILE_WRITE_THROUGH);  // the target's name back
  RaiseCreate(aTarget, error);
}

namespace {
// The programs that hold aPath, as the Restart Manager knows them: a name to show and the file
// name of the program. False where it cannot tell (no such service, as under Wine, or a failure).
struct THolder {
  std::string Name;
  std::string Program;
};
bool FindHolders(const std::string& aPath, std::vector<THolder>& aHolders) {
  using TStart = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
  using TRegister = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
  using TGetList = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, DWORD*);
  using TEnd = DWORD(WINAPI*)(DWORD);
  HMODULE library = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!library) return false;
  const auto start = reinterpret_cast<TStart>(reinterpret_cast<void*>(GetProcAddress(library, "RmStartSession")));
  const auto add = reinterpret_cast<TRegister>(reinterpret_cast<void*>(GetProcAddress(library, "RmRegisterResources")));
  const auto list = reinterpret_cast<TGetList>(reinterpret_cast<void*>(GetProcAddress(library, "RmGetList")));
  const auto end = reinterpret_cast<TEnd>(reinterpret_cast<void*>(GetProcAddress(library, "RmEndSession")));
  bool found = false;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (start && add && list && end && start(&session, 0, key) == ERROR_SUCCESS) {
    const std::wstring path = RVText::Utf8ToWide(FromSystemPath(WidePath(aPath)));
    LPCWSTR files[] = {path.c_str()};
    std::vector<RM_PROCESS_INFO> infos(8);
    UINT needed = 0, count = static_cast<UINT>(infos.size());
    DWORD reasons = 0;
    if (add(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
      DWORD result = list(session, &needed, &count, infos.data(), &reasons);
      if (result == ERROR_MORE_DATA) {
        infos.resize(needed);
        count = needed;
        result = list(session, &needed, &count, infos.data(), &reasons);
      }
      if (result == ERROR_SUCCESS) {
        found = count > 0;
        for (UINT i = 0; i < count && i < infos.size(); ++i) {
          THolder holder{RVText::WideToUtf8(infos[i].strAppName), ""};
          const THandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, infos[i].Process.dwProcessId));
          WCHAR image[MAX_PATH * 4];
          DWORD size = static_cast<DWORD>(std::size(image));
          if (process.get() && QueryFullProcessImageNameW(process.get(), 0, image, &size))
            holder.Program = ExtractFileName(RVText::WideToUtf8(std::wstring(image, size)));
          aHolders.push_back(holder);
        }
      }
    }
    end(session);
  }
  FreeLibrary(library);
  return found;
}

bool SameNameIgnoringCase(const std::string& aName1, const std::string& aName2) {
  const std::wstring wide1 = RVText::Utf8ToWide(aName1), wide2 = RVText::Utf8ToWide(aName2);
  return CompareStringOrdinal(wide1.c_str(), static_cast<int>(wide1.size()), wide2.c_str(),
                              static_cast<int>(wide2.size()), TRUE) == CSTR_EQUAL;
}

// True when a program of that file name runs.
bool ProgramRuns(const std::string& aProgram) {
  const THandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    if (SameNameIgnoringCase(RVText::WideToUtf8(entry.szExeFile), aProgram)) return true;
  return false;
}
}  // namespace

std::string FileInUseError(const std::string& aPath, const std::string& aGameExe) {
  // What the commit will ask of the file: its deletion (a rename over it) and its content.
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const std::wstring wide = WidePath(aPath);
  THandle file(CreateFileW(wide.c_str(), DELETE | FILE_WRITE_DATA, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)  // the read-only attribute
    file.reset(CreateFileW(wide.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() != INVALID_HANDLE_VALUE) return "";
  const DWORD error = GetLastError();
  if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) return "";  // other checks speak for it
  // The running program's own file is put aside, not replaced (ReplaceRunningFile).
  if (SameFile(aPath, ExecutablePath())) return "";
  std::vector<THolder> holders;
  const bool named = FindHolders(aPath, holders);
  const bool game = named ? std::any_of(holders.begin(), holders.end(),
                                        [&](const THolder& aHolder) { return SameNameIgnoringCase(aHolder.Program, aGameExe); })
                          : ProgramRuns(aGameExe);
  if (game) {
    const std::string name = ChangeFileExtToEmpty(aGameExe);
    return "The file is in use by " + name + ". Close " + name + " before updating";
  }
  if (!named) return "The file is in use by another program. Close it before updating";
  std::string names;
  for (const THolder& holder : holders) {
    const std::string name = holder.Name.empty() ? holder.Program : holder.Name;
    if (names.find(name) != std::string::npos) continue;
    names += (names.empty() ? "" : ", ") + name;
  }
  return "The file is in use by " + names + ". Close " + (holders.size() > 1 ? "them" : "it") + " before updating";
}

std::string UserDataFolder() {
  WCHAR base[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, base)))
    throw ERVError("Cannot find the user's local application data folder");
  const std::string folder = IncludeTrailingDelimiter(RVText::WideToUtf8(base)) + "Stonemoor\\";
  ForceDirectories(folder);
  return folder;
}

// Windows knows one permission of its own for a file, the read-only attribute: 0444 with it,
// 0666 without.
int FilePermissions(const std::string& aPath) {
  const DWORD attributes = Attributes(aPath);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return -1;
  return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
}

void SetFilePermissions(const std::string& aPath, int aPermissions) {
  const DWORD attributes = Attributes(aPath);
  if (attributes == INVALID_FILE_ATTRIBUTES) RaiseCreate(aPath, GetLastError());
  const DWORD wanted = (aPermissions & 0222) ? (attributes & ~FILE_ATTRIBUTE_READONLY) : (attributes | FILE_ATTRIBUTE_READONLY);
  if (wanted != attributes && !SetFileAttributesW(WidePath(aPath).c_str(), wanted)) RaiseCreate(aPath, GetLastError());
}

void CopyModifiedTime(const std::string& aFrom, const std::string& aPath) {
  // Backup semantics open folders too; only the attributes are read or written.
  const auto open = [](const std::string& aName, DWORD aAccess) {
    return THandle(CreateFileW(WidePath(aName).c_str(), aAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  };
  const THandle from = open(aFrom, FILE_READ_ATTRIBUTES);
  FILETIME written{};
  if (from.get() == INVALID_HANDLE_VALUE || !GetFileTime(from.get(), nullptr, nullptr, &written))
    RaiseCreate(aPath, GetLastError());
  const THandle to = open(aPath, FILE_WRITE_ATTRIBUTES);
  if (to.get() == INVALID_HANDLE_VALUE || !SetFileTime(to.get(), nullptr, nullptr, &written))
    RaiseCreate(aPath, GetLastError());
}

namespace {
// Windows answers only by trying: a file that is gone again as soon as it is closed. The system's
// error, or ERROR_SUCCESS.
DWORD FolderWriteCode(const std::string& aFolder) {
  const std::string probe = TemporaryNameBeside(IncludeTrailingDelimiter(NearestExisting(aFolder)) + "x");
  const THandle file(CreateFileW(WidePath(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  return file.get() != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
}
}  // namespace

std::string FolderWriteError(const std::string& aFolder) {
  const DWORD error = FolderWriteCode(aFolder);
  return error == ERROR_SUCCESS ? std::string() : RVText::SystemErrorText(error);
}

bool FolderNeedsAdministrator(const std::string& aFolder) { return FolderWriteCode(aFolder) == ERROR_ACCESS_DENIED; }

int64_t FreeDiskSpace(const std::string& aPath) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(WidePath(IncludeTrailingDelimiter(NearestExisting(aPath))).c_str(), &available, nullptr,
                           nullptr))
    return -1;
  return static_cast<int64_t>(available.QuadPart);
}

void ForEachFileInTree(const std::string& aFolder, const std::function<void(const std::string&)>& aVisit) {
  const std::string base = IncludeTrailingDelimiter(aFolder);
  std::vector<std::string> folders;
  ForEachEntry(aFolder, [&](const std::string& aName, DWORD aAttributes) {
    if (aAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!(aAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) folders.push_back(base + aName);
    } else {
      aVisit(base + aName);
    }
  });
  for (const std::string& folder : folders) ForEachFileInTree(folder, aVisit);
}

namespace {
// Writes all of aBytes to an open file; false with the system's error left behind otherwise.
bool WriteAll(HANDLE aFile, const std::string& aBytes) {
  for (size_t done = 0; done < aBytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(aBytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(aFile, aBytes.data() + done, chunk, &written, nullptr)) return false;
    done += written;
  }
  return true;
}
}  // namespace

void AppendBytes(const std::string& aPath, const std::string& aBytes) {
  const THandle file(CreateFileW(WidePath(aPath).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throw ERVError("Cannot open file \"" + aPath + "\". " + LastErrorText());
  if (!WriteAll(file.get(), aBytes)) throw ERVError("Cannot write file \"" + aPath + "\". " + LastErrorText());
}

void WritePrivateFile(const std::string& aPath, const std::string& aBytes) {
  // Protected (no rights inherited from the folder), full access for the file's owner alone:
  // the file's from its creation on, so there is no moment in which others could open it.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr))
    throw ERVError("Cannot create file \"" + aPath + "\". " + LastErrorText());
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  HANDLE file = CreateFileW(WidePath(aPath).c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  const DWORD createError = GetLastError();
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE)
    throw ERVError("Cannot create file \"" + aPath + "\". " + RVText::SystemErrorText(createError));
  const bool written = WriteAll(file, aBytes) && FlushFileBuffers(file);
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!written) {
    DeleteFileW(WidePath(aPath).c_str());
    throw ERVError("Cannot write file \"" + aPath + "\". " + RVText::SystemErrorText(error));
  }
}

}  // namespace RVFiles
