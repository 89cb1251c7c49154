/*
 * Gives tests temporary folders, whole-file reading and writing, MD5 text and a switch of working
 * folder, and evens out differences between Windows and POSIX systems. TempDir and
 * ScopedCurrentDir undo their work in their destructors, where errors are ignored. Paths handed in
 * as UTF-8 text go through PathOf before they reach the file system.
 */
#include "RVTestSupport.h"

#include <filesystem>
#ifdef _WIN32
#include <gcrypt.h>
#else
#include <openssl/evp.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace RVTest {

namespace {
// Paths are UTF-8 in the program; the library's narrow form is the system's code page on Windows.
fs::path PathOf(const std::string& aPath) { return fs::path(std::u8string(aPath.begin(), aPath.end())); }
}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = fs::temp_directory_path() / ("rvtest-" + std::to_string(rd()));
    // False means the folder already exists, so another random name is tried; other failures
    // throw. The folder is therefore new to this object, which may delete it later.
    if (fs::create_directory(candidate)) {
      const std::u8string text = candidate.u8string();
      fPath = std::string(text.begin(), text.end()) + "/";
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away rights on the folder itself, which would stop its contents from
  // being removed.
  fs::permissions(PathOf(fPath), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(PathOf(fPath), ignored);
}

void WriteFile(const std::string& aPath, const std::string& aBytes) {
  const fs::path path = PathOf(aPath);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
  if (!out) throw std::runtime_error("cannot write " + aPath);
}

bool UnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

std::string SystemPath(std::string aRelative) {
#ifdef _WIN32
  for (char& c : aRelative)
    if (c == '/') c = '\\';
#endif
  return aRelative;
}

int SystemPermissions(int aPosix) {
#ifdef _WIN32
  // Windows keeps just a read-only mark, so one write bit makes a file writable for all: 0644
  // gives 0666, and 0555 gives 0444.
  return (aPosix & 0222) ? 0666 : 0444;
#else
  return aPosix;
#endif
}

// Returns "" on success and the reason otherwise, so a test can skip where links can't be made.
// Trailing separators are cut because the path must name the link itself.
std::string MakeFolderLink(const std::string& aTarget, const std::string& aLink) {
  std::string link = aLink;
  while (link.size() > 1 && (link.back() == '/' || link.back() == '\\')) link.pop_back();
#ifdef _WIN32
  const DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW(PathOf(link).c_str(), PathOf(SystemPath(aTarget)).c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | kAllowUnprivileged))
    return "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
  // Wine 8 reports success and makes nothing.
  if (GetFileAttributesW(PathOf(link).c_str()) == INVALID_FILE_ATTRIBUTES)
    return "CreateSymbolicLinkW reported success but made no link";
  return "";
#else
  std::error_code error;
  fs::create_directory_symlink(PathOf(aTarget), PathOf(link), error);
  return error ? error.message() : "";
#endif
}

// Binary mode keeps CR LF pairs as they are. An empty file gives "", while one that can't be
// opened throws.
std::string ReadFile(const std::string& aPath) {
  std::ifstream in(PathOf(aPath), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + aPath);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Md5Text(const std::string& aBytes) {
#ifdef _WIN32
  unsigned char digest[16];
  const unsigned int length = sizeof digest;
  gcry_md_hash_buffer(GCRY_MD_MD5, digest, aBytes.data(), aBytes.size());
#else
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(aBytes.data(), aBytes.size(), digest, &length, EVP_md5(), nullptr);
#endif
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 becomes "a7", so 16 bytes give 32 lower-case digits.
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

std::string BinDir() { return RV_TEST_BIN_DIR; }
std::string SourceDir() { return RV_TEST_SOURCE_DIR; }

// The old folder is saved before the change. The current folder belongs to the whole process, so
// other threads see the switch too.
ScopedCurrentDir::ScopedCurrentDir(const std::string& aPath) : fPrevious(fs::current_path().string()) {
  fs::current_path(PathOf(aPath));
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ignored;
  // fPrevious is in the library's own narrow form, not UTF-8, so it goes back without PathOf.
  fs::current_path(fPrevious, ignored);
}

}  // namespace RVTest
