#!/usr/bin/env bash
# Every file operation of the program goes through the platform modules (RVFiles, the file
# streams, ...), which take UTF-8 and hand the Windows API UTF-16 with the long-path prefix. A
# narrow path given to the C runtime, to std::filesystem or to a library's file functions is read
# in the system's code page on Windows (a game under "C:\Users\Jürgen" breaks) and is limited to
# 260 characters. This check fails for any such call outside the platform modules.
#   path_calls_check.sh <GameLauncher folder>
set -euo pipefail
root=$1

# The platform modules (a shared RV_X.cpp and its halves) and the system halves of the window and
# the entry: they alone talk to the system.
platform='/RV_(Files|Streams|Text|Process|Thread|MainThread|Mutex|Library|Memory|RunLog|Http|Assert)(_[A-Za-z0-9]+)?\.(cpp|h)$|_(Win32|Posix)\.cpp$'

c_functions='fopen|freopen|_fsopen|_wfopen|_wfreopen|_open|_wopen|open|creat|unlink|_unlink|remove|rename|_rmdir|rmdir|_mkdir|mkdir|_chdir|chdir|opendir|stat|_stat|_stat64|lstat|access|_access|truncate|realpath|_fullpath|tmpnam|tmpfile'
library_functions='zip_open|zip_source_file_create|zip_source_filep_create|zip_source_win32a_create|LoadLibraryA|LoadLibraryExA|CreateFileA|DeleteFileA|MoveFileA|MoveFileExA|CopyFileA|CreateDirectoryA|RemoveDirectoryA|FindFirstFileA|GetFileAttributesA|SetFileAttributesA|ShellExecuteA'
forbidden="(^|[^A-Za-z0-9_.>])(::|std::)?($c_functions|$library_functions)[[:space:]]*\(|std::filesystem|#[[:space:]]*include[[:space:]]*<(filesystem|fstream|experimental/filesystem)>|std::(basic_)?(i|o)?fstream|std::(basic_)?filebuf"

count=0
findings=""
while IFS= read -r -d '' file; do
  count=$((count + 1))
  [[ $file =~ $platform ]] && continue
  # Text in string literals and comments is no call.
  found=$(sed -E 's/"([^"\\]|\\.)*"/""/g; s://.*$::; s:^[[:space:]]*\*.*$::' "$file" | grep -nE "$forbidden" || true)
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    line=${hit%%:*}
    findings+="  ${file#"$root"/}:$line: $(sed -n "${line}p" "$file" | sed -E 's/^[[:space:]]+//')"$'\n'
  done <<<"$found"
done < <(find "$root/src" "$root/tools" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.in' \) -print0 | sort -z)

if [ -n "$findings" ]; then
  echo "File operations outside the platform modules (use RVFiles or the file streams):"
  printf '%s' "$findings"
  exit 1
fi
echo "$count source files: every file operation outside the platform modules goes through them"
