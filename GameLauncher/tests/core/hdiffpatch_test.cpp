/*
 * Checks that binary diffs made through TRVHDiffPatch and hdiffz.dll rebuild the new content, and
 * that bad input ends in a known error with nothing written. The fixture enters the directory of
 * the built binaries, creates the adapter and collects its log lines in fLog, so a test that looks
 * at later lines clears the log first. MakeDiff and Apply carry strings through memory streams,
 * and ErrorOf turns a thrown error into text that can be compared. The loading tests create the
 * adapter in other directories instead, and the last test calls the library's entry points
 * directly through TLibrary, with callbacks that read and write strings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_HDiffPatch.h"
#include "RV_Library.h"
#include "RV_Streams.h"
#include "RV_Utils.h"

namespace {
using RVTest::ErrorOf;

// Takes the length from Size(), so zero bytes inside the content are kept and the stream's
// position plays no part.
std::string Text(const TRVMemoryStream& aStream) {
  return std::string(reinterpret_cast<const char*>(aStream.Memory()), static_cast<size_t>(aStream.Size()));
}

// Passes the length along with the pointer, so that binary content with zero bytes arrives whole.
TRVMemoryStream Stream(const std::string& aBytes) { return TRVMemoryStream(aBytes.data(), aBytes.size()); }

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on each platform
// and run. The cast keeps the low eight bits of each number. Different seeds keep the contents
// within one test unrelated to each other.
std::string RandomBytes(size_t aCount, unsigned aSeed) {
  std::mt19937 random(aSeed);
  std::string bytes(aCount, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A size in a diff header: seven bits a byte, the high groups first, every byte but the last with
// its top bit set.
std::string Packed(uint64_t aValue) {
  // The lowest seven bits become the last byte, the one with a clear top bit, and each higher
  // group is put in front of it. For 256 the low group is 0 and the next is 2, which gives the
  // bytes 82 00. A value of 0 still takes one byte.
  std::string bytes(1, static_cast<char>(aValue & 0x7f));
  while (aValue >>= 7) bytes.insert(bytes.begin(), static_cast<char>(0x80 | (aValue & 0x7f)));
  return bytes;
}

// Member order matters here: fInBin comes first, so the directory is already changed when SetUp
// creates the adapter, and fLog outlives fHDiff, whose callback writes into it.
class HDiffPatchTest : public ::testing::Test {
protected:
  // The adapter loads the library and runs its self-test while it is constructed, so each test
  // starts with those ten lines in fLog.
  void SetUp() override { fHDiff = std::make_unique<TRVHDiffPatch>([this](const std::string& s) { fLog.push_back(s); }); }

  // An error is not caught here, unlike in Apply: a diff that cannot be made ends the test with
  // the exception.
  std::string MakeDiff(const std::string& aOld, const std::string& aNew) {
    TRVMemoryStream oldStream = Stream(aOld), newStream = Stream(aNew), diff;
    fHDiff->CreateDiffStream(oldStream, newStream, diff);
    return Text(diff);
  }
  // Applies, or returns the error message prefixed with "!".
  std::string Apply(const std::string& aOld, const std::string& aDiff) {
    TRVMemoryStream oldStream = Stream(aOld), diff = Stream(aDiff), result;
    // The result stream starts empty and is looked at even after an error, so each caller that
    // expects a refusal also checks that no partial result was left.
    const std::string error = ErrorOf([&] { fHDiff->ApplyPatch(oldStream, diff, result); });
    if (!error.empty()) {
      EXPECT_EQ(result.Size(), 0) << "a refused diff must not write";
      return "!" + error;
    }
    return Text(result);
  }

  RVTest::ScopedCurrentDir fInBin{RVTest::BinDir()};
  std::vector<std::string> fLog;
  std::unique_ptr<TRVHDiffPatch> fHDiff;
};
}  // namespace


// The current directory is an empty one, where the library cannot be found. The check for the file
// comes before the "Loading" line, which is why the log has to stay empty.
TEST(HDiffPatchLoad, MissingLibraryFailsBeforeLogging) {
  RVTest::TempDir empty;
  RVTest::ScopedCurrentDir here(empty.Path());
  std::vector<std::string> log;
  EXPECT_EQ(ErrorOf([&] { TRVHDiffPatch h([&](const std::string& s) { log.push_back(s); }); }),
            "Error - hdiffz.dll not found");
  EXPECT_TRUE(log.empty());
}

// This library loads but lacks an entry point, so the error comes from the linking step. The log
// ends with the "Loading" line, with no "Linked" line after it.
TEST(HDiffPatchLoad, LibraryWithoutAnEntryPointIsRefusedAfterTheLoadingLine) {
  RVTest::ScopedCurrentDir here(RVTest::BinDir() + "/testlibs/missing_entry");
  std::vector<std::string> log;
  EXPECT_EQ(ErrorOf([&] { TRVHDiffPatch h([&](const std::string& s) { log.push_back(s); }); }),
            "Could not get process address in the DLL");
  EXPECT_EQ(log, std::vector<std::string>{"Loading \"hdiffz.dll\""});
}

// The file exists, so the adapter gets past its own check and the system's loader is what turns it
// down. That is why the "Loading" line is already in the log.
TEST(HDiffPatchLoad, FileThatIsNoLibraryIsNotLoaded) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "hdiffz.dll", "MZ this is not a shared object");
  RVTest::ScopedCurrentDir here(dir.Path());
  std::vector<std::string> log;
  const std::string error = ErrorOf([&] { TRVHDiffPatch h([&](const std::string& s) { log.push_back(s); }); });
  // A search with rfind from position 0 can match only at the start, so this is a test for a
  // prefix. The text after it comes from the system and differs between platforms.
  EXPECT_EQ(error.rfind("DLL was NOT loaded - ", 0), 0u) << error;
  EXPECT_NE(error.find("hdiffz.dll"), std::string::npos) << "the loader's reason names the file: " << error;
  EXPECT_EQ(log, std::vector<std::string>{"Loading \"hdiffz.dll\""});
}

TEST(HDiffPatchLoad, LibraryExportsOnlyTheFourEntryPoints) {
  std::string error;
  void* handle = RVLibrary::Load(RVTest::BinDir() + "/hdiffz.dll", error);
  // Stops here on a failed load, since the symbol lookups below need a valid handle.
  ASSERT_NE(handle, nullptr) << error;
  for (const char* name : {"create_single_compressed_diff", "create_single_compressed_diff_stream",
                           "getSingleCompressedDiffInfo", "patch_single_compressed_diff"})
    EXPECT_NE(RVLibrary::Symbol(handle, name), nullptr) << name;
  // These names must not resolve from outside: the library keeps its inner functions to itself,
  // and a caller that finds one would be bound to something that is not part of the interface.
  for (const char* name : {"patch", "patch_stream", "getCompressedDiffInfo", "divsufsort",
                           "hdp311_patch_single_compressed_diff", "hdp311_getSingleCompressedDiffInfo"})
    EXPECT_EQ(RVLibrary::Symbol(handle, name), nullptr) << name;
  RVLibrary::Free(handle);
}

TEST_F(HDiffPatchTest, CreationLogsLoadingLinkingAndTheSelfTestInOrder) {
  // One line for loading, four for linking, two each for making and applying the self-test diff,
  // and one for its verdict make ten. The assertion guards the fixed indexes used below.
  ASSERT_EQ(fLog.size(), 10u);
  EXPECT_EQ(fLog[0], "Loading \"hdiffz.dll\"");
  const char* names[] = {"create_single_compressed_diff", "create_single_compressed_diff_stream",
                         "getSingleCompressedDiffInfo", "patch_single_compressed_diff"};
  // The addresses change from run to run, so only their form is checked: a dollar sign and at
  // least eight upper-case hex digits.
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(std::regex_match(fLog[1 + i], std::regex(std::string("Linked ") + names[i] + " at \"\\$[0-9A-F]{8,}\"")))
        << fLog[1 + i];
  EXPECT_EQ(fLog[5], "Creating diff_stream for 28b <-> 28b");
  std::smatch created;
  // The size of the self-test diff is captured here rather than written down, and the next two
  // lines must repeat it. A change in the library's output size therefore does not break the test.
  ASSERT_TRUE(std::regex_match(fLog[6], created, std::regex("  \\.\\. created (\\d+b) in \\d+ms"))) << fLog[6];
  EXPECT_EQ(fLog[7], "Applying diff for 28b + " + created[1].str());
  EXPECT_TRUE(std::regex_match(fLog[8], std::regex("  \\.\\. applied " + created[1].str() + " in \\d+ms"))) << fLog[8];
  EXPECT_EQ(fLog[9], "DLL self-test - Ok");
}

TEST_F(HDiffPatchTest, RoundTripsHold) {
  const std::string big = RandomBytes(300000, 1);
  // Three edits at separate places: 50 bytes become 70, 4000 bytes go and 13 come in, so the
  // 300000 bytes end up as 296033. Everything after the first edit is shifted, and the diff has to
  // find it at its new place.
  std::string edited = big;
  edited.replace(1000, 50, RandomBytes(70, 2));
  edited.erase(150000, 4000);
  edited.insert(200000, "inserted text");
  std::string text;
  // Since 7 and 1000 share no factor, the numbers repeat after 1000 lines, so the text holds the
  // same block twenty times. Old content with many equal matches is a different load for the
  // matcher than random bytes.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7 % 1000) + "\n";
  struct Case {
    const char* name;
    std::string oldBytes, newBytes;
  };
  const Case cases[] = {
      {"empty to empty", "", ""},
      {"empty to some", "", "hello"},
      {"some to empty", "hello", ""},
      {"identical", big, big},
      {"one byte", "a", "b"},
      {"one byte kept", "a", "a"},
      {"appended to", big, big + "appended tail"},
      {"grown", "abc", big},
      {"edited", big, edited},
      {"text", text, text.substr(100) + "more\n"},
      {"self-test pair", "01234567890123456789ABCDefgh", "01234012340123401234abcdEFGH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string diff = MakeDiff(c.oldBytes, c.newBytes);
    // A single compressed diff without compression.
    ASSERT_GE(diff.size(), 11u);
    // The length is given because the header's type ends in a zero byte: built from the literal
    // alone, the string would stop after ten characters.
    EXPECT_EQ(diff.substr(0, 11), std::string("HDIFFSF20&\0", 11));
    EXPECT_EQ(Apply(c.oldBytes, diff), c.newBytes);
    // The same diff goes through TestPatch as well, which does its own comparison with the new
    // content, so both ways of using a diff are covered for each pair.
    TRVMemoryStream oldStream = Stream(c.oldBytes), diffStream = Stream(diff), newStream = Stream(c.newBytes);
    EXPECT_EQ(ErrorOf([&] { fHDiff->TestPatch(oldStream, diffStream, newStream); }), "");
  }
}

TEST_F(HDiffPatchTest, RoundTripOnARealProgram) {
  // The test program itself, and a copy with the changes a rebuild brings: moved, changed and
  // new code.
  const std::string program = RVTest::ReadFile(RVFiles::ExecutablePath());
  std::string rebuilt = program;
  // The removal and the insertion shift large parts of the program, and the loop then changes one
  // byte in every 65536. The second position is taken from the size after the removal.
  rebuilt.erase(rebuilt.size() / 3, 20000);
  rebuilt.insert(rebuilt.size() / 2, RandomBytes(5000, 3));
  for (size_t at = 4096; at < rebuilt.size(); at += 65536) rebuilt[at] = static_cast<char>(rebuilt[at] + 1);
  const std::string diff = MakeDiff(program, rebuilt);
  // Holds only if the moved code is found again as matches. A diff that stored the shifted parts
  // as new data would still apply correctly but fail here.
  EXPECT_LT(diff.size(), rebuilt.size() / 10);
  EXPECT_EQ(Apply(program, diff), rebuilt);
}

TEST_F(HDiffPatchTest, RoundTripsOnRealReleasePairs) {
  // Two releases of a native program and of a large script, fetched once by the benchmark's
  // script into the build tree (never into the repository).
#ifdef _WIN32
  GTEST_SKIP() << "the release pairs are fetched by a shell script of the Linux build";
#endif
  // The slash at the end is needed, as the file names are appended directly.
  const std::string data = RVTest::BinDir() + "/../bench-data/";
  // The script gets the target directory as its argument. A failure, such as having no network,
  // skips the test instead of failing it.
  if (RunProcess({"bash", RVTest::SourceDir() + "/bench/fetch-diff-pairs", data}, false, true) != 0)
    GTEST_SKIP() << "the release pairs could not be fetched";
  const std::pair<const char*, const char*> pairs[] = {{"esbuild-0.19.0", "esbuild-0.19.2"},
                                                       {"typescript-5.3.3.js", "typescript-5.4.2.js"}};
  for (const auto& [oldName, newName] : pairs) {
    SCOPED_TRACE(oldName);
    TRVMemoryStream oldStream, newStream, diff, result;
    oldStream.LoadFromFile(data + oldName);
    newStream.LoadFromFile(data + newName);
    fHDiff->CreateDiffStream(oldStream, newStream, diff);
    EXPECT_LT(diff.Size(), newStream.Size() / 5);
    // The streams are handed on as the previous call left them, with the diff positioned after its
    // last byte. TestPatch and ApplyPatch must therefore read from the start on their own.
    EXPECT_EQ(ErrorOf([&] { fHDiff->TestPatch(oldStream, diff, newStream); }), "");
    fHDiff->ApplyPatch(oldStream, diff, result);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both files.
    EXPECT_TRUE(result.Bytes() == newStream.Bytes());
  }
}

TEST_F(HDiffPatchTest, FileStreamsCanBeDiffed) {
  // Streams without memory of their own are read under a lock, also by several threads.
  RVTest::TempDir dir;
  const std::string oldBytes = RandomBytes(200000, 4);
  // Drops the first 5000 bytes and adds 3000 new ones, so 198000 bytes remain and all the kept
  // content has moved.
  const std::string newBytes = oldBytes.substr(5000) + RandomBytes(3000, 5);
  RVTest::WriteFile(dir / "old", oldBytes);
  RVTest::WriteFile(dir / "new", newBytes);
  TRVFileStream oldFile(dir / "old", TRVFileMode::fmOpenRead), newFile(dir / "new", TRVFileMode::fmOpenRead);
  TRVMemoryStream diff;
  fHDiff->CreateDiffStream(oldFile, newFile, diff);
  // A caller can go on writing behind the diff without seeking first.
  EXPECT_EQ(diff.Position(), diff.Size()) << "left after the last written byte";
  EXPECT_EQ(Apply(oldBytes, Text(diff)), newBytes);
}

TEST_F(HDiffPatchTest, AppliedLineShowsTheDiffSizeNotTheResultSize) {
  // Identical contents give a small diff and a large result, so the two sizes cannot be confused
  // in the log line.
  const std::string same = RandomBytes(50000, 6);
  const std::string diff = MakeDiff(same, same);
  // Drops the lines of the construction and of MakeDiff, so that the indexes below start with the
  // apply step.
  fLog.clear();
  EXPECT_EQ(Apply(same, diff), same);
  ASSERT_EQ(fLog.size(), 2u);
  // Sizes are shown in steps of a thousand: 50000 bytes read as 50kb. The diff's size is expected
  // in plain bytes, which relies on the diff being small.
  EXPECT_EQ(fLog[0], "Applying diff for 50kb + " + std::to_string(diff.size()) + "b");
  EXPECT_TRUE(std::regex_match(fLog[1], std::regex("  \\.\\. applied " + std::to_string(diff.size()) + "b in \\d+ms")))
      << fLog[1];
}

TEST_F(HDiffPatchTest, NonEmptyOutputStreamsAreRefusedBeforeTheLibraryRuns) {
  TRVMemoryStream oldStream = Stream("old content"), newStream = Stream("new content");
  TRVMemoryStream diff = Stream("x");
  std::string error = ErrorOf([&] { fHDiff->CreateDiffStream(oldStream, newStream, diff); });
  EXPECT_EQ(error.rfind("Diff stream must be empty (", 0), 0u) << error;
  // The message also carries the source unit and line of the failed check. The line number itself
  // is left open, so that edits to the unit do not break this test.
  EXPECT_NE(error.find("RV_HDiffPatch, line "), std::string::npos) << error;
  EXPECT_EQ(Text(diff), "x");

  // The diff is a valid one, so the filled result stream is the only reason left for a refusal.
  TRVMemoryStream goodDiff = Stream(MakeDiff("old content", "new content"));
  TRVMemoryStream result = Stream("y");
  error = ErrorOf([&] { fHDiff->ApplyPatch(oldStream, goodDiff, result); });
  EXPECT_EQ(error.rfind("New stream must be empty (", 0), 0u) << error;
  EXPECT_EQ(Text(result), "y");
}

TEST_F(HDiffPatchTest, BadDiffsFailWithTheLibrarysResult) {
  const std::string oldBytes = RandomBytes(100000, 7);
  std::string newBytes = oldBytes;
  newBytes.replace(500, 100, RandomBytes(100, 8));
  newBytes += "tail";
  const std::string diff = MakeDiff(oldBytes, newBytes);
  // Makes sure that the cuts below fall where their labels say: 12 bytes are the 11 of the type
  // and one more, still inside the header, and half of the diff lies beyond it.
  ASSERT_GT(diff.size(), 100u);
  // The two messages tell the stages apart: this one means that the header could not be read, the
  // next one that the header was accepted and the patching failed. The number is the library's
  // return value, 0 for failure.
  const std::string info = "!fDLLInfoDiff error - 0";
  const std::string patch = "!fDLLPatchDiff error - 0";
  // One byte longer than the real old content, so its size disagrees with the old size recorded in
  // the diff's header.
  const std::string otherOld = RandomBytes(oldBytes.size() + 1, 9);
  struct Case {
    const char* name;
    std::string oldBytes, diff, expected;
  };
  const Case cases[] = {
      {"empty diff", oldBytes, "", info},
      {"random bytes", oldBytes, RandomBytes(5000, 10), info},
      {"truncated in the header", oldBytes, diff.substr(0, 12), info},
      {"truncated in the data", oldBytes, diff.substr(0, diff.size() - 1), patch},
      {"cut in half", oldBytes, diff.substr(0, diff.size() / 2), patch},
      {"trailing bytes", oldBytes, diff + "x", patch},
      {"made for another old file", otherOld, diff, patch},
      {"old file cut short", oldBytes.substr(0, 600), diff, patch},
  };
  for (const Case& c : cases) EXPECT_EQ(Apply(c.oldBytes, c.diff), c.expected) << c.name;
}

TEST_F(HDiffPatchTest, StepMemorySizeBeyondThirtyTwoBitsIsARangeError) {
  // A header without data whose step memory size needs 34 bits.
  const std::string header = std::string("HDIFFSF20&\0", 11) + Packed(0) + Packed(3) + Packed(1) +
                             Packed(uint64_t(1) << 33) + Packed(0) + Packed(0);
  // The library takes this size as a 32-bit number. A plain cast would turn 1 << 33 into 0 and
  // pass it on, so the adapter has to check the range before the call.
  EXPECT_EQ(Apply("old", header), "!Range check error");
}

TEST_F(HDiffPatchTest, ResultSizeInTheHeaderTakesNoMemoryBeyondTheInputs) {
  // A header of a few bytes that announces a result of 2 GiB, its other fields true to the inputs.
  const std::string data(40, '\0');
  // The header counts 22 bytes: 11 for the type, 5 for the size of 2 GiB, 2 for 256 and 1 for each
  // of the other four numbers. With the 40 bytes of data the diff is 62 bytes long.
  const std::string diff = std::string("HDIFFSF20&\0", 11) + Packed(uint64_t(1) << 31) + Packed(3) + Packed(0) +
                           Packed(256) + Packed(data.size()) + Packed(0) + data;
  TRVMemoryStream oldStream = Stream("old"), diffStream = Stream(diff), result;
  EXPECT_EQ(ErrorOf([&] { fHDiff->ApplyPatch(oldStream, diffStream, result); }), "fDLLPatchDiff error - 0");
  EXPECT_EQ(result.Size(), 0);
  // At most 62 + 3 = 65 bytes may have been reserved. Reserving the announced size up front would
  // let a tiny diff claim 2 GiB before the patching fails.
  EXPECT_LE(result.Bytes().capacity(), diff.size() + 3);
}

TEST_F(HDiffPatchTest, VerificationNamesTheMismatch) {
  const std::string diff = MakeDiff("old old old", "new new new");
  TRVMemoryStream oldStream = Stream("old old old"), diffStream = Stream(diff);
  // The first differs from the true result in its last letter only, the second is one byte longer.
  // Each can thus trigger just one of the two messages.
  TRVMemoryStream sameSize = Stream("new new neW"), otherSize = Stream("new new new!");
  EXPECT_EQ(ErrorOf([&] { fHDiff->TestPatch(oldStream, diffStream, sameSize); }), "Contents mismatch");
  EXPECT_EQ(ErrorOf([&] { fHDiff->TestPatch(oldStream, diffStream, otherSize); }), "Size mismatch");
  fLog.clear();
  TRVMemoryStream expected = Stream("new new new");
  EXPECT_EQ(ErrorOf([&] { fHDiff->TestPatch(oldStream, diffStream, expected); }), "");
  // TestPatch logs the two lines of applying before its own, so the verification is the third.
  ASSERT_EQ(fLog.size(), 3u);
  EXPECT_EQ(fLog[2], "Verifying diff for 11b + " + std::to_string(diff.size()) + "b == 11b");
}

TEST(HDiffPatchTuning, MatchBlockSizeGrowsAtSixtyMillionOldBytes) {
  // The values next to each other, 59999999 and 60000000, pin the exact limit. The last size does
  // not fit into 32 bits and would go wrong if it were narrowed on the way.
  const std::pair<int64_t, int32_t> cases[] = {{0, 8}, {28, 8}, {59999999, 8}, {60000000, 64}, {3000000000LL, 64}};
  for (const auto& [size, block] : cases) EXPECT_EQ(TRVHDiffPatch::MatchBlockSize(size), block) << size;
}

namespace {
// A stream of a given size whose bytes are never needed, or whose reading fails.
class TSizedStream : public TRVStream {
public:
  explicit TSizedStream(int64_t aSize, bool aFailing = false) : fSize(aSize), fFailing(aFailing) {}
  int64_t Size() const override { return fSize; }
  int64_t Position() const override { return fPosition; }
  void Seek(int64_t aPosition) override { fPosition = aPosition; }
  // Gives zeros without looking at fSize or moving fPosition. That is enough here, since the tests
  // are about the announced size or the thrown error and not about content.
  size_t Read(void* aBuffer, size_t aCount) override {
    if (fFailing) throw ERVError("Cannot read the test stream");
    std::memset(aBuffer, 0, aCount);
    return aCount;
  }
  void Write(const void*, size_t) override { throw ERVError("read-only"); }

private:
  int64_t fSize;
  int64_t fPosition = 0;
  bool fFailing;
};
}  // namespace

TEST_F(HDiffPatchTest, InputsTooLargeForTheMemoryAreRefusedBeforeTrying) {
  // Announces 1 PiB without holding a byte of it. At nine bytes of memory for each old byte this
  // is far beyond any machine, so the refusal has to come from the estimate and not from a failed
  // allocation.
  TSizedStream huge(int64_t(1) << 50);
  TRVMemoryStream small = Stream("small"), diff;
  const std::string error = ErrorOf([&] { fHDiff->CreateDiffStream(huge, small, diff); });
  // The needed amount is surely in gigabytes, but the available memory depends on the machine, so
  // its unit is left open.
  EXPECT_TRUE(std::regex_match(error, std::regex("Not enough memory to create the diff: about \\d+gb needed, \\d+[kmg]?b available")))
      << error;
  EXPECT_EQ(diff.Size(), 0);
  EXPECT_GT(TRVHDiffPatch::DiffMemoryNeed(1000, 10), 5 * 1000);
}

// The suffix array of the old content takes 4 bytes a byte up to 2 GiB - 1 bytes of old content
// and 8 bytes a byte above: the estimate follows it, so the refusal comes before the library
// runs out of memory.
TEST(HDiffPatchMemory, NeedFollowsTheSuffixArrayWidth) {
  // Up to the limit the need is 5 bytes for each old byte and 4 for each new one, as in 5 * 1000 +
  // 4 * 10 = 5040. One old byte more at the limit raises it from 10737418235 to 19327352832. The
  // last case shows that large new content does not change the factor: the old size alone decides.
  constexpr int64_t kGiB = int64_t(1) << 30;
  const struct {
    int64_t Old, New, Need;
  } cases[] = {
      {0, 0, 0},
      {1000, 10, 5 * 1000 + 4 * 10},
      {2 * kGiB - 1, 0, 5 * (2 * kGiB - 1)},
      {2 * kGiB, 0, 9 * 2 * kGiB},
      {3 * kGiB, kGiB, 9 * 3 * kGiB + 4 * kGiB},
      {10, 3 * kGiB, 5 * 10 + 4 * 3 * kGiB},
  };
  for (const auto& c : cases) EXPECT_EQ(TRVHDiffPatch::DiffMemoryNeed(c.Old, c.New), c.Need) << c.Old << " + " << c.New;
}

// The error is thrown in the stream's Read while the diff is being made. It must come back to the
// caller with its own message, not replaced by a general failure of the library.
TEST_F(HDiffPatchTest, StreamErrorsPassThroughTheLibrary) {
  TSizedStream failing(1000, true);
  TRVMemoryStream other = Stream("other"), diff;
  EXPECT_EQ(ErrorOf([&] { fHDiff->CreateDiffStream(failing, other, diff); }), "Cannot read the test stream");
}

// The library's own interface, beyond what the adapter passes.
namespace {
// Loads the library by its full path, so a test with it does not depend on the current directory.
// The destructor unloads it, after which the function pointers may no longer be called.
struct TLibrary {
  void* Handle;
  TDLLCreateDiff CreateDiff;
  TDLLInfoDiff Info;
  TDLLPatchDiff Patch;
  TLibrary() {
    std::string error;
    Handle = RVLibrary::Load(RVTest::BinDir() + "/hdiffz.dll", error);
    CreateDiff = reinterpret_cast<TDLLCreateDiff>(RVLibrary::Symbol(Handle, "create_single_compressed_diff"));
    Info = reinterpret_cast<TDLLInfoDiff>(RVLibrary::Symbol(Handle, "getSingleCompressedDiffInfo"));
    Patch = reinterpret_cast<TDLLPatchDiff>(RVLibrary::Symbol(Handle, "patch_single_compressed_diff"));
  }
  ~TLibrary() { RVLibrary::Free(Handle); }
};

// The library asks for a range by its start and the two ends of its buffer. The string comes back
// out of the stream's ss field, where Input put it, and 1 reports success.
int32_t ReadString(const TStreamInput* aStream, uint64_t aPos, unsigned char* aOut, unsigned char* aOutEnd) {
  const auto* bytes = static_cast<const std::string*>(aStream->ss);
  std::memcpy(aOut, bytes->data() + aPos, static_cast<size_t>(aOutEnd - aOut));
  return 1;
}
int32_t WriteString(const TStreamOutput* aStream, uint64_t aPos, const unsigned char* aData,
                    const unsigned char* aDataEnd) {
  auto* bytes = static_cast<std::string*>(aStream->ms);
  // Grows the string just far enough for this piece: 3 bytes at position 5 of an empty string make
  // it 8 long. An earlier part that is already written stays as it is.
  if (bytes->size() < aPos + (aDataEnd - aData)) bytes->resize(aPos + (aDataEnd - aData));
  std::memcpy(bytes->data() + aPos, aData, static_cast<size_t>(aDataEnd - aData));
  return 1;
}
// Keeps a pointer to the string and its size at this moment, so the string has to outlive the
// stream and keep its length. The const_cast only fits the field's type, as ReadString reads it as
// const again.
TStreamInput Input(const std::string& aBytes) {
  return TStreamInput{nullptr, aBytes.size(), &ReadString, const_cast<std::string*>(&aBytes)};
}
// Writes go straight into the caller's string, which must outlive the stream. It grows as pieces
// arrive, so it can start empty.
TStreamOutput Output(std::string& aBytes) { return TStreamOutput{nullptr, 0, nullptr, &WriteString, &aBytes}; }
}  // namespace

TEST(HDiffPatchLibrary, MemoryDiffAndADiffInsideALargerStream) {
  TLibrary lib;
  ASSERT_NE(lib.Handle, nullptr);
  const std::string oldBytes = RandomBytes(20000, 11);
  const std::string newBytes = "head" + oldBytes.substr(100) + "tail";
  std::string diff;
  TStreamOutput diffOut = Output(diff);
  const auto* n = reinterpret_cast<const unsigned char*>(newBytes.data());
  const auto* o = reinterpret_cast<const unsigned char*>(oldBytes.data());
  // The new content is passed before the old one. Both are ranges of a first byte and an end, and
  // swapping them would give a diff in the wrong direction.
  lib.CreateDiff(n, n + newBytes.size(), o, o + oldBytes.size(), &diffOut, nullptr, 6, 262144, 0, nullptr, 1);

  // The same diff behind a prefix of 1000 bytes: the header is found where the caller says.
  const std::string stored = RandomBytes(1000, 12) + diff;
  TStreamInput diffIn = Input(stored), oldIn = Input(oldBytes);
  TSingleCompressedDiffInfo info{};
  ASSERT_EQ(lib.Info(&info, &diffIn, 1000), 1);
  EXPECT_EQ(info.newDataSize, newBytes.size());
  EXPECT_EQ(info.oldDataSize, oldBytes.size());
  // Size 0 and an empty type name together say that the data is stored without compression, which
  // is why the patch call below can do without a decompressor.
  EXPECT_EQ(info.compressedSize, 0u);
  EXPECT_STREQ(info.compressType, "");
  std::vector<unsigned char> cache(524288);
  // Holds all arguments fixed but the position and the cover count, so each refusal below comes
  // from the one value that was changed.
  auto patch = [&](uint64_t aDiffDataPos, uint64_t aCoverCount, std::string& aResult) {
    TStreamOutput out = Output(aResult);
    return lib.Patch(&out, &oldIn, &diffIn, aDiffDataPos, info.uncompressedSize, info.compressedSize, nullptr,
                     aCoverCount, static_cast<uint32_t>(info.stepMemSize), cache.data(), cache.data() + cache.size(),
                     nullptr);
  };
  std::string result;
  // The position in info counts from the start of the diff, while diffIn begins with the prefix,
  // so the 1000 has to be added here.
  EXPECT_EQ(patch(1000 + info.diffDataPos, info.coverCount, result), 1);
  EXPECT_EQ(result, newBytes);
  // Arguments that do not match the header are refused without writing.
  std::string refused;
  // First a count that is one too high, then a position that forgets the prefix and points into
  // unrelated bytes.
  EXPECT_EQ(patch(1000 + info.diffDataPos, info.coverCount + 1, refused), 0);
  EXPECT_EQ(patch(info.diffDataPos, info.coverCount, refused), 0);
  EXPECT_EQ(refused, "");
}
