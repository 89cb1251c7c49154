/*
 * Short helpers placed in front of the process, file, stream and hash layers, plus a few text
 * conversions. FilesEqual and FileEqualsStream only open files and leave the comparison to
 * StreamsEqual. Nothing is caught here, so errors of the layers below reach the caller.
 */
#include "RV_Utils.h"

#include <array>
#include <cmath>
#include <cstring>
#include <ctime>

#include "RV_Assert.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_Process.h"
#include "RV_Streams.h"

int RunProcess(const std::vector<std::string>& aArgs, bool /*aShowWindow*/, bool aWait) {
  return RVProcess::Run(aArgs, aWait);
}

int64_t FileSizeGet(const std::string& aFilename) {
  if (!RVFiles::FileExists(aFilename))
    throw ERVError(RVFiles::ExtractFileName(aFilename) + " could not be found. Check that it was not moved or deleted");
  return RVFiles::FileSize(RVFiles::ExpandFileName(aFilename));
}

bool StreamsEqual(TRVStream& aStream1, TRVStream& aStream2) {
  constexpr size_t kBlock = 16384;
  // Compares what is left to read, not the total sizes, so streams of different remaining length
  // are told apart without reading a byte.
  if (aStream1.Size() - aStream1.Position() != aStream2.Size() - aStream2.Position()) return false;
  std::array<uint8_t, kBlock> buffer1{}, buffer2{};
  for (;;) {
    const size_t n1 = aStream1.Read(buffer1.data(), kBlock);
    const size_t n2 = aStream2.Read(buffer2.data(), kBlock);
    if (n1 != n2) return false;  // a stream changed under us
    if (n1 == 0) return true;
    // Only the first n1 bytes count: after a short last block the rest of both buffers is left
    // over from earlier rounds.
    if (std::memcmp(buffer1.data(), buffer2.data(), n1) != 0) return false;
  }
}

bool FilesEqual(const std::string& aFilename1, const std::string& aFilename2) {
  TRVFileStream file1(aFilename1, TRVFileMode::fmOpenRead);
  TRVFileStream file2(aFilename2, TRVFileMode::fmOpenRead);
  return StreamsEqual(file1, file2);
}

bool FileEqualsStream(const std::string& aFilename, TRVStream& aStream) {
  TRVFileStream file(aFilename, TRVFileMode::fmOpenRead);
  return StreamsEqual(file, aStream);
}

void DeleteFolder(const std::string& aPath) {
  RVFiles::DeleteTree(aPath);
}

std::string GetFileHash(const std::string& aFilename) { return RVCrypto::FileMd5Hex(aFilename); }

std::string BackslashToSlash(const std::string& aText) {
  std::string result = aText;
  for (char& c : result)
    if (c == '\\') c = '/';
  return result;
}

std::string ByteSizeToText(int64_t aSize) {
  const auto whole = [](int64_t aValue, double aUnit) {
    // nearbyint follows the current rounding mode, by default halves to even: 2500 gives 2.5 and
    // "2kb", 3500 gives "4kb".
    return std::to_string(static_cast<int64_t>(std::nearbyint(static_cast<double>(aValue) / aUnit)));
  };
  if (aSize < 1000) return std::to_string(aSize) + "b";
  // The unit is chosen before rounding, so 999999 still counts as kilobytes and becomes "1000kb".
  if (aSize < 1000000) return whole(aSize, 1e3) + "kb";
  if (aSize < 1000000000) return whole(aSize, 1e6) + "mb";
  return whole(aSize, 1e9) + "gb";
}

std::string LocalTimeText(const char* aFormat) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  // strftime returns 0 when the text and its terminator do not fit, which makes the result an
  // empty string.
  return std::string(text, std::strftime(text, sizeof text, aFormat, &local));
}
