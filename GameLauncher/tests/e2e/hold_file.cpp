// A stand-in for the running game in the Windows player test: holds a file open sharing it for
// reads only, as a game holds the data it reads, until it is ended or five minutes have passed.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  Sleep(300000);
  CloseHandle(file);
  return 0;
}
