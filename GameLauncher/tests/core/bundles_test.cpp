/*
 * Tests how a JSON file list becomes bundles and how bundles become an update path. Most tests
 * build the JSON text in place, load it into a TRVBundles and compare names, sizes and versions;
 * some add archives from a temporary folder. The chain tests then hand that list to a
 * TRVPatchChain with a branch and an installed revision, and check the verdict, the patches chosen
 * and their order. A chain and FindLatestVersion point at the list's own bundles, so the list has
 * to outlive them. Versions are written as start revision, end revision and branch, where start 0
 * marks a full build.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <optional>

#include "RVTestSupport.h"
#include "RV_Assert.h"
#include "RV_Bundles.h"
#include "RV_Crypto.h"

namespace {

using B = TRVGameBranch;
using C = TRVPatchChainType;

std::string Entry(const std::string& aName, int64_t aSize = 1) {
  return R"({"name":")" + aName + R"(","size":)" + std::to_string(aSize) + R"(,"url":"https://h/)" + aName + R"("})";
}

// Puts a comma before each element but the first, so no names give "[]", a valid empty list. Each
// entry has size 1; tests that depend on sizes join Entry calls themselves.
std::string List(const std::vector<std::string>& aNames) {
  std::string json = "[";
  for (size_t i = 0; i < aNames.size(); ++i) json += (i ? "," : "") + Entry(aNames[i]);
  return json + "]";
}

// Copies the names in list order, so that one comparison checks content, order and count together
// and a failure prints both lists.
std::vector<std::string> Names(const TRVBundles& aBundles) {
  std::vector<std::string> names;
  for (int i = 0; i < aBundles.Count(); ++i) names.push_back(aBundles.Items(i).Name);
  return names;
}

std::vector<std::string> Names(const TRVPatchChain& aChain) {
  std::vector<std::string> names;
  for (int i = 0; i < aChain.Count(); ++i) names.push_back(aChain.Items(i).Name);
  return names;
}

}  // namespace

// The unknown member "extra" has to be passed over without failing the load. A single revision
// reads as a full build from 0 to 14500, while "wip r14400-r14500" gives a patch between the two
// on the unstable branch.
TEST(Bundles, ReadsTheFieldsOfAnEntry) {
  TRVBundles bundles;
  bundles.LoadFromJsonString(
      R"([{"name":"Stonemoor Alpha r14500.zip","size":123,"url":"https://cdn.example/a b.zip","extra":[1]},
          {"name":"Stonemoor Alpha wip r14400-r14500.zip","size":5,"url":"u"}])");
  ASSERT_EQ(bundles.Count(), 2);
  const TRVBundle& full = bundles.Items(0);
  EXPECT_EQ(full.Location, TRVBundleLocation::blServer);
  EXPECT_EQ(full.Name, "Stonemoor Alpha r14500.zip");
  EXPECT_EQ(full.Size, 123);
  EXPECT_EQ(full.Url2, "https://cdn.example/a b.zip");
  EXPECT_EQ(full.Version, (TRVGameVersion{0, 14500, B::gbStable}));
  EXPECT_EQ(bundles.Items(1).Version, (TRVGameVersion{14400, 14500, B::gbUnstable}));
  EXPECT_EQ(full.Sha256, "");  // a list of before archive hashes
}

// A full build's entry may name its manifest; the rest of the entry reads as without it, and
// one that cannot be used is no manifest (the build is then repaired without one).
TEST(Bundles, AManifestIsReadWhereAnEntryNamesAUsableOne) {
  const std::string hash(64, 'a');
  const std::string plain = R"({"name":"Stonemoor Alpha r300.zip","size":900,"url":"https://h/b.zip","sha256":")" + hash + R"("})";
  // Cuts the closing brace off the plain entry, appends the manifest member and closes the object
  // again. aManifest goes in as raw JSON, which lets a row pass a string where an object is
  // expected.
  const auto withManifest = [&](const std::string& aManifest) {
    return "[" + plain.substr(0, plain.size() - 1) + R"(,"manifest":)" + aManifest + "}]";
  };
  // The hash is given in capital B and expected below in small b, so loading has to bring a
  // manifest's hash to lower case.
  const std::string good = R"({"name":"Stonemoor Alpha r300.files.json","size":77,"sha256":")" + std::string(64, 'B') +
                           R"(","url":"https://h/m.json"})";
  const struct {
    const char* Label;
    std::string List;
    bool Manifest;
  } cases[] = {
      {"none (a list of before)", "[" + plain + "]", false},
      {"a usable one", withManifest(good), true},
      {"not an object", withManifest(R"("https://h/m.json")"), false},
      {"no SHA-256", withManifest(R"({"name":"m","size":77,"url":"https://h/m.json"})"), false},
      {"a short SHA-256", withManifest(R"({"name":"m","size":77,"sha256":"abc","url":"https://h/m.json"})"), false},
      {"no size", withManifest(R"({"name":"m","sha256":")" + hash + R"(","url":"https://h/m.json"})"), false},
      {"a size that is no number", withManifest(R"({"name":"m","size":"many","sha256":")" + hash + R"(","url":"u"})"), false},
      {"no address", withManifest(R"({"name":"m","size":77,"sha256":")" + hash + R"("})"), false},
  };
  // The same entry without a manifest is the yardstick: whatever the manifest holds, the other
  // fields have to come out equal to it.
  TRVBundles reference;
  reference.LoadFromJsonString("[" + plain + "]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TRVBundles bundles;
    // An unusable manifest must not fail the load, since that would cost the launcher the build
    // itself and not just the manifest.
    ASSERT_NO_THROW(bundles.LoadFromJsonString(c.List));
    // A fatal check, because Items(0) raises on an empty list. When it fails, it leaves the whole
    // test, so the remaining rows do not run.
    ASSERT_EQ(bundles.Count(), 1);
    const TRVBundle& bundle = bundles.Items(0);
    const TRVBundle& without = reference.Items(0);
    EXPECT_EQ(bundle.Name, without.Name);
    EXPECT_EQ(bundle.Size, without.Size);
    EXPECT_EQ(bundle.Url2, without.Url2);
    EXPECT_EQ(bundle.Sha256, without.Sha256);
    EXPECT_EQ(bundle.Version, without.Version);
    EXPECT_EQ(bundle.HasManifest(), c.Manifest);
    if (c.Manifest) {
      EXPECT_EQ(bundle.Manifest.Name, "Stonemoor Alpha r300.files.json");
      EXPECT_EQ(bundle.Manifest.Size, 77);
      EXPECT_EQ(bundle.Manifest.Sha256, std::string(64, 'b'));
      EXPECT_EQ(bundle.Manifest.Url, "https://h/m.json");
    }
  }
}

// CheckDownload is tried with one listed bundle and varying bytes. The listed size is 16, the
// length of "PK archive bytes". An empty Error in a row means that the check accepts the bytes.
TEST(Bundles, ADownloadMustMatchTheListedSizeAndSha256) {
  const std::string archive = "PK archive bytes";
  const std::string hash = RVCrypto::Sha256Hex(archive);
  TRVBundles bundles;
  bundles.LoadFromJsonString(R"([{"name":"a r1.zip","size":)" + std::to_string(archive.size()) + R"(,"sha256":")" +
                             hash + R"("}])");
  // A copy, so that each row can put its own hash into the bundle without changing the list.
  TRVBundle bundle = bundles.Items(0);
  EXPECT_EQ(bundle.Sha256, hash);
  struct TCase {
    const char* Label;
    std::string Sha256;
    std::string Bytes;
    std::string Error;
  };
  // Changes one character and keeps the length at 16, so the size check passes and only the hash
  // can tell the difference.
  std::string swapped = archive;
  swapped[3] = 'X';
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const TCase cases[] = {
      {"as listed", hash, archive, ""},
      {"hash in capitals", upper, archive, ""},
      {"cut short", hash, archive.substr(1), "15 bytes arrived where the file list gives 16"},
      {"one byte more", hash, archive + "!", "17 bytes arrived where the file list gives 16"},
      {"same size, other bytes", hash, swapped, "The archive's SHA-256 differs from the file list's"},
      {"no hash listed: anything goes, as before", "", "an error page", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // With an empty hash the size is not compared either: the last row passes 13 bytes where 16
    // are listed and expects no error.
    bundle.Sha256 = c.Sha256;
    EXPECT_EQ(RVTest::ErrorOf([&] { bundle.CheckDownload(c.Bytes); }), c.Error);
  }
}

// Pins how loosely values are converted. Missing or null gives 0 or an empty name, numeric text is
// trimmed and read, a fraction is cut off (12.9 gives 12), and text such as "12abc" gives 0
// instead of an error. Objects and arrays in place of a value fail the load, and so do numbers
// beyond int64_t: 9000000000000000000 still fits below its maximum of about 9.22e18,
// 18446744073709551615 does not.
TEST(Bundles, ConvertsValuesLikeTheJsonReader) {
  struct TCase {
    const char* Json;
    std::optional<int64_t> Size;  // nullopt: the load fails
    std::string Name = "a r1.zip";
  };
  const TCase cases[] = {
      {R"({"name":"a r1.zip"})", 0},
      {R"({"name":"a r1.zip","size":null})", 0},
      {R"({"name":"a r1.zip","size":3000000000})", 3000000000LL},  // beyond 2 GiB
      {R"({"name":"a r1.zip","size":9000000000000000000})", 9000000000000000000LL},
      {R"({"name":"a r1.zip","size":-5})", -5},
      {R"({"name":"a r1.zip","size":"1234"})", 1234},
      {R"({"name":"a r1.zip","size":" 77 "})", 77},
      {R"({"name":"a r1.zip","size":"4294967296"})", 4294967296LL},
      {R"({"name":"a r1.zip","size":"12.9"})", 12},
      {R"({"name":"a r1.zip","size":"12abc"})", 0},
      {R"({"name":"a r1.zip","size":""})", 0},
      {R"({"name":"a r1.zip","size":12.9})", 12},
      {R"({"name":"a r1.zip","size":true})", 1},
      {R"({"name":"a r1.zip","size":1e30})", std::nullopt},
      {R"({"name":"a r1.zip","size":18446744073709551615})", std::nullopt},
      {R"({"name":"a r1.zip","size":{}})", std::nullopt},
      {R"({"name":"a r1.zip","size":[1]})", std::nullopt},
      {R"({"name":["a r1.zip"],"size":1})", std::nullopt},
      {R"({"name":{"a":1},"size":1})", std::nullopt},
      {R"({"name":"a r1.zip","url":{}})", std::nullopt},
      {R"({"name":42,"size":1})", 1, "42"},
      {R"({"name":null,"size":1})", 1, ""},
      {R"({"size":1})", 1, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Json);
    TRVBundles bundles;
    if (!c.Size) {
      EXPECT_THROW(bundles.LoadFromJsonString(std::string("[") + c.Json + "]"), ERVError);
      // The failing element is the only one here, and it must not be left in the list half read.
      EXPECT_EQ(bundles.Count(), 0);
      continue;
    }
    bundles.LoadFromJsonString(std::string("[") + c.Json + "]");
    ASSERT_EQ(bundles.Count(), 1);
    EXPECT_EQ(bundles.Items(0).Size, *c.Size);
    EXPECT_EQ(bundles.Items(0).Name, c.Name);
  }
  // The single-object constructor reads the same way.
  EXPECT_EQ(TRVBundle::CreateFromJson(R"({"name":"x r7.zip","size":"9"})")->Size, 9);
  // The constructor for a single bundle wants an object; an array raises even when it is empty.
  EXPECT_THROW(TRVBundle::CreateFromJson("[]"), ERVError);
}

// Two kinds of failure leave different lists. When the text does not parse or is not an array,
// nothing is kept. When an element is not an object, the elements before it stay: two good entries
// followed by 7 raise an error with a count of 2. A caller that catches the error must therefore
// not take the list to be empty.
TEST(Bundles, BadRepliesFailTheLoad) {
  struct TCase {
    std::string Json;
    int CountAfter;  // bundles kept: those before the failing element
  };
  const TCase cases[] = {
      {"", 0},
      {"not json", 0},
      {"<html>502 Bad Gateway</html>", 0},
      {R"({"name":"a r1.zip"})", 0},  // an object, not an array
      {"\"text\"", 0},
      {"42", 0},
      {"[1]", 0},
      {"[\"a r1.zip\"]", 0},
      {"[[]]", 0},
      {"[null]", 0},
      {"[" + Entry("a r1.zip") + "," + Entry("b r2.zip") + ",7]", 2},
      {"[" + Entry("a r1.zip") + ",", 0},  // cut short: the parse fails first
      {"[\"\xFF\xFE\"]", 0},               // not UTF-8
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Json);
    TRVBundles bundles;
    // Starts from a filled list, so that the counts also show that a failed load drops the old
    // entries: a count of 0 means "old r5.zip" is gone.
    bundles.LoadFromJsonString(List({"old r5.zip"}));
    EXPECT_THROW(bundles.LoadFromJsonString(c.Json), ERVError);
    EXPECT_EQ(bundles.Count(), c.CountAfter);
  }
}

// The second load repeats one name and lists revisions 3, 1, 0, so appending, merging or sorting
// would each show. An empty array is a valid reply, unlike the empty text that fails in the test
// above, and leaves no latest bundle on either branch.
TEST(Bundles, LoadReplacesTheListAndKeepsItsOrder) {
  TRVBundles bundles;
  bundles.LoadFromJsonString(List({"a r1.zip", "b r2.zip"}));
  bundles.LoadFromJsonString(List({"c r3.zip", "a r1.zip", "b r0.zip"}));
  EXPECT_EQ(Names(bundles), (std::vector<std::string>{"c r3.zip", "a r1.zip", "b r0.zip"}));
  bundles.LoadFromJsonString("[]");
  EXPECT_EQ(bundles.Count(), 0);
  EXPECT_EQ(bundles.FindLatestVersion(B::gbStable), nullptr);
  EXPECT_EQ(bundles.FindLatestVersion(B::gbUnstable), nullptr);
}

TEST(Bundles, NamesWithQuotesAndNonAscii) {
  TRVBundles bundles;
  bundles.LoadFromJsonString(
      R"([{"name":"Stonemoor \"Alpha\" r14500 – Ünïcode.zip","size":1,"url":"https://h/%C3%9C.zip"},
          {"name":"Stonemoor \u00c4 wip r1-r2.zip"}])");
  ASSERT_EQ(bundles.Count(), 2);
  // The literal is split before "code" because a hex escape takes in every hex digit that follows:
  // the c would become part of \xAF.
  EXPECT_EQ(bundles.Items(0).Name, "Stonemoor \"Alpha\" r14500 \xE2\x80\x93 \xC3\x9Cn\xC3\xAF" "code.zip");
  EXPECT_EQ(bundles.Items(0).Version, (TRVGameVersion{0, 14500, B::gbStable}));
  EXPECT_EQ(bundles.Items(1).Name, "Stonemoor \xC3\x84 wip r1-r2.zip");
  EXPECT_EQ(bundles.Items(1).Version, (TRVGameVersion{1, 2, B::gbUnstable}));
}

// Everything from the last dot on is dropped before the revisions are read. "r100.r200.zip"
// becomes "r100.r200" and gives 100 to 200, but "r100.r200" loses ".r200" as its extension and
// gives a full build of 100. A name without a revision has an unknown branch and the version 0, 0.
TEST(Bundles, VersionComesFromTheNameWithoutItsExtension) {
  struct TCase {
    const char* Name;
    TRVGameVersion Version;
  };
  const TCase cases[] = {
      {"Stonemoor Alpha r14500.zip", {0, 14500, B::gbStable}},
      {"Stonemoor Alpha r14400-r14500.zip", {14400, 14500, B::gbStable}},
      {"Stonemoor Alpha wip r14400-r14500.zip", {14400, 14500, B::gbUnstable}},
      {"Stonemoor r100-r200", {100, 200, B::gbStable}},
      {"Stonemoor r100.r200.zip", {100, 200, B::gbStable}},  // only the last extension goes
      {"Stonemoor r100.r200", {0, 100, B::gbStable}},
      {"notes.zip", {0, 0, B::gbUnknown}},
      {"", {0, 0, B::gbUnknown}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRVBundles bundles;
    bundles.LoadFromJsonString(std::string(R"([{"name":")") + c.Name + R"("}])");
    EXPECT_EQ(bundles.Items(0).Version, c.Version);
  }
}

// With one bundle, 1 is the first index past the end, and -1 checks the lower bound; both raise
// instead of returning a null or a default bundle.
TEST(Bundles, ItemsOutOfRangeRaises) {
  TRVBundles bundles;
  bundles.LoadFromJsonString(List({"a r1.zip"}));
  EXPECT_NO_THROW(bundles.Items(0));
  EXPECT_THROW(bundles.Items(1), ERVError);
  EXPECT_THROW(bundles.Items(-1), ERVError);
}

// Entry i is a patch from 100 + i to 101 + i with size i * 1000000. The last one therefore runs
// from 10099 to 10100 and has 9999000000 bytes, more than 32 bits hold.
TEST(Bundles, TenThousandEntries) {
  std::string json = "[";
  for (int i = 0; i < 10000; ++i)
    json += (i ? "," : "") + Entry("Stonemoor Alpha r" + std::to_string(100 + i) + "-r" + std::to_string(101 + i) + ".zip",
                                   int64_t(i) * 1000000);
  json += "]";
  TRVBundles bundles;
  bundles.LoadFromJsonString(json);
  ASSERT_EQ(bundles.Count(), 10000);
  EXPECT_EQ(bundles.Items(9999).Version, (TRVGameVersion{10099, 10100, B::gbStable}));
  EXPECT_EQ(bundles.Items(9999).Size, 9999000000LL);
  EXPECT_EQ(bundles.FindLatestVersion(B::gbStable), &bundles.Items(9999));

  TRVPatchChain chain;
  // From revision 100 the only way to 10100 uses each of the 10000 patches in turn, so this also
  // checks that the walk has no lower limit on its length.
  chain.TryToAssemble(B::gbStable, 100, &bundles);
  EXPECT_EQ(chain.ChainType(), C::pcCanPatch);
  EXPECT_EQ(chain.Count(), 10000);
}

// The end revision decides, whether the bundle is a patch or a full build: "a r100-r300.zip" and
// "a r300.zip" tie at 300, and the one earlier in the list wins. The branch must match exactly, so
// an unstable r9 does not beat a stable r2.
TEST(Bundles, FindLatestVersion) {
  struct TCase {
    const char* Label;
    std::vector<std::string> List;
    B Branch;
    int Expected;  // index into List, -1: none
  };
  const TCase cases[] = {
      {"empty list", {}, B::gbStable, -1},
      {"branch absent", {"a wip r5.zip"}, B::gbStable, -1},
      {"highest wins", {"a r1.zip", "a r3.zip", "a r2.zip"}, B::gbStable, 1},
      {"tie: earliest", {"first r3.zip", "second r3.zip"}, B::gbStable, 0},
      {"full build and patch alike", {"a r100-r300.zip", "a r300.zip"}, B::gbStable, 0},
      {"full build first", {"a r300.zip", "a r100-r300.zip"}, B::gbStable, 0},
      {"wip never for stable", {"a r2.zip", "a wip r9.zip"}, B::gbStable, 0},
      {"stable never for wip", {"a r9.zip", "a wip r2.zip"}, B::gbUnstable, 1},
      {"unknown version never latest", {"notes.zip", "a r1.zip"}, B::gbStable, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TRVBundles bundles;
    bundles.LoadFromJsonString(List(c.List));
    // The result points into the list, so the checks below compare addresses; a copy with equal
    // fields would not pass.
    TRVBundle* latest = bundles.FindLatestVersion(c.Branch);
    if (c.Expected < 0)
      EXPECT_EQ(latest, nullptr);
    else
      EXPECT_EQ(latest, &bundles.Items(c.Expected));
  }
}

// The extension is matched without regard to case, and a file named just "zip" does not count. The
// archives go behind the bundles already listed, sorted by character code: "ARCHIVE" comes before
// "a r100" because capitals precede small letters, whereas an order that ignores case would put "a
// r100" first.
TEST(Bundles, AppendFromLocalAddsTheZipArchivesSortedByName) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "b r200.zip", "22");
  RVTest::WriteFile(dir / "ARCHIVE r300.ZIP", "333");
  RVTest::WriteFile(dir / "a r100-r150.Zip", "1");
  RVTest::WriteFile(dir / "notes.txt", "x");
  RVTest::WriteFile(dir / "zip", "x");
  RVTest::WriteFile(dir / "sub/inner r999.zip", "x");  // subfolders are not searched
  RVTest::WriteFile(dir / "folder.zip/x", "x");        // a folder named like an archive
  TRVBundles bundles;
  bundles.LoadFromJsonString(List({"server r1.zip"}));
  bundles.AppendFromLocal(dir.Path());
  EXPECT_EQ(Names(bundles), (std::vector<std::string>{"server r1.zip", "ARCHIVE r300.ZIP", "a r100-r150.Zip", "b r200.zip"}));
  const TRVBundle& archive = bundles.Items(1);
  EXPECT_EQ(archive.Location, TRVBundleLocation::blLocal);
  // For a local bundle Url2 holds the file's path instead of a web address, so code that uses it
  // has to look at Location first.
  EXPECT_EQ(archive.Url2, dir / "ARCHIVE r300.ZIP");
  EXPECT_EQ(archive.Size, 3);
  EXPECT_EQ(archive.Version, (TRVGameVersion{0, 300, B::gbStable}));
  EXPECT_EQ(bundles.FindLatestVersion(B::gbStable), &archive);

  const auto single = TRVBundle::CreateFromLocalFile(dir / "b r200.zip");
  EXPECT_EQ(single->Name, "b r200.zip");
  EXPECT_EQ(single->Size, 2);

  // A missing folder raises; it is not treated as a folder without archives.
  EXPECT_THROW(bundles.AppendFromLocal(dir / "missing/"), ERVError);
  EXPECT_THROW(TRVBundle::CreateFromLocalFile(dir / "gone r1.zip"), ERVError);
}

// Under a signed list: an archive of the game folder joins only when its size and SHA-256 are a
// listed server bundle's, and then carries that bundle's version; the others are named, one line
// each.
TEST(Bundles, ListedLocalArchivesAreThoseThatTheListVouchesFor) {
  RVTest::TempDir dir;
  // Both texts have 11 bytes, the size given in the list, so the second archive can be turned away
  // only by its hash, although its file name is exactly the listed one.
  const std::string patch = "patch bytes", other = "other bytes";  // the same size
  RVTest::WriteFile(dir / "renamed.zip", patch);
  RVTest::WriteFile(dir / "Stonemoor Alpha r100-r200.zip", other);
  // Differs in size as well, and its name claims revision 900. Had the name been believed, this
  // archive would have become the latest version.
  RVTest::WriteFile(dir / "Stonemoor Alpha r200-r900.zip", "longer, unlisted bytes");
  TRVBundles bundles;
  bundles.LoadFromJsonString(R"([{"name":"Stonemoor Alpha r100-r200.zip","size":11,"url":"https://h/p.zip","sha256":")" +
                             RVCrypto::Sha256Hex(patch) + R"("}])");
  const std::vector<std::string> lines = bundles.AppendListedFromLocal(dir.Path());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "The local archive \"Stonemoor Alpha r100-r200.zip\" was left out: the signed file list does not list it",
                       "The local archive \"Stonemoor Alpha r200-r900.zip\" was left out: the signed file list does not list it"}));
  ASSERT_EQ(bundles.Count(), 2);
  const TRVBundle& local = bundles.Items(1);
  // The file keeps its own name, which holds no revision; the 100 to 200 checked below can come
  // only from the listed bundle with the same hash.
  EXPECT_EQ(local.Name, "renamed.zip");
  EXPECT_EQ(local.Location, TRVBundleLocation::blLocal);
  EXPECT_EQ(local.Url2, dir / "renamed.zip");
  EXPECT_EQ(local.Version, (TRVGameVersion{100, 200, B::gbStable}));
  // The listed hash is carried over to the local bundle, so CheckDownload can test the file's
  // bytes again when they are used.
  EXPECT_EQ(local.Sha256, RVCrypto::Sha256Hex(patch));
  EXPECT_NO_THROW(local.CheckDownload(patch));
  EXPECT_THROW(local.CheckDownload(other), ERVError);
}

// Follows from two rules together: local archives are appended behind the server's, and a tie goes
// to the earlier entry. Changing either one would change which copy is chosen.
TEST(Bundles, ServerBundleWinsATieWithALocalArchive) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "Stonemoor Alpha r300.zip", "x");
  TRVBundles bundles;
  bundles.LoadFromJsonString(List({"Stonemoor Alpha r300.zip"}));
  bundles.AppendFromLocal(dir.Path());
  ASSERT_EQ(bundles.Count(), 2);
  EXPECT_EQ(bundles.FindLatestVersion(B::gbStable)->Location, TRVBundleLocation::blServer);
}

// --- the patch chain ---

namespace {
// From is the installed revision and Chain the expected bundles in the order they apply. With
// pcNeedFullVersion the chain holds just the latest bundle of the branch, even when that bundle is
// itself a patch.
struct TChainCase {
  const char* Label;
  B Branch;
  int32_t From;
  std::optional<std::vector<std::string>> List;  // nullopt: no list
  C Expected;
  std::vector<std::string> Chain;
};
}  // namespace

// TryToAssemble follows the first patch in list order that starts at the current revision,
// whatever its branch, and does not go back to try another. The chain counts only if the walk ends
// exactly at the latest revision of the installation's branch. An installation at or past that
// revision needs no update.
TEST(PatchChain, Situations) {
  // Three rows traced: with r100-r200 before r100-r300 the walk stops at 200, short of 300, so the
  // latest bundle is returned. With "wip r300-r400" it runs on to 400, past the latest stable 300,
  // and fails as well. In "loop inside the walk" it goes 100, 200, 150; the next patch leads back
  // to 200, so it ends at 150 and r200-r300 is never reached.
  const TChainCase cases[] = {
      // The situations of a stable installation at r100.
      {"no list", B::gbStable, 100, std::nullopt, C::pcServerError, {}},
      {"no stable bundle", B::gbStable, 100, std::vector<std::string>{"wip r100-r200.zip", "wip r300.zip"},
       C::pcUnknownVersion, {}},
      {"empty list", B::gbStable, 100, std::vector<std::string>{}, C::pcUnknownVersion, {}},
      {"latest is r100", B::gbStable, 100, std::vector<std::string>{"r90-r100.zip", "r100.zip"}, C::pcNoUpdateNeeded,
       {}},
      {"latest is r90", B::gbStable, 100, std::vector<std::string>{"r90.zip"}, C::pcNoUpdateNeeded, {}},
      {"two patches to the latest", B::gbStable, 100, std::vector<std::string>{"r100-r200.zip", "r200-r300.zip"},
       C::pcCanPatch, {"r100-r200.zip", "r200-r300.zip"}},
      {"patch list in any order", B::gbStable, 100, std::vector<std::string>{"r200-r300.zip", "r100-r200.zip"},
       C::pcCanPatch, {"r100-r200.zip", "r200-r300.zip"}},
      {"patch falls short of the full build", B::gbStable, 100, std::vector<std::string>{"r100-r200.zip", "r300.zip"},
       C::pcNeedFullVersion, {"r300.zip"}},
      {"first match taken, never another", B::gbStable, 100, std::vector<std::string>{"r100-r200.zip", "r100-r300.zip"},
       C::pcNeedFullVersion, {"r100-r300.zip"}},
      {"walk passes the latest stable", B::gbStable, 100,
       std::vector<std::string>{"r100-r200.zip", "r200-r300.zip", "wip r300-r400.zip"}, C::pcNeedFullVersion,
       {"r200-r300.zip"}},
      // Edge cases.
      {"gap", B::gbStable, 100, std::vector<std::string>{"r100-r200.zip", "r300-r400.zip"}, C::pcNeedFullVersion,
       {"r300-r400.zip"}},
      {"earlier of two starts leads there", B::gbStable, 100,
       std::vector<std::string>{"r100-r300.zip", "r100-r200.zip", "r200-r300.zip"}, C::pcCanPatch, {"r100-r300.zip"}},
      {"unstable patch taken into the chain", B::gbStable, 100,
       std::vector<std::string>{"wip r100-r200.zip", "r200-r300.zip"}, C::pcCanPatch,
       {"wip r100-r200.zip", "r200-r300.zip"}},
      {"full build and patch reach the latest", B::gbStable, 100,
       std::vector<std::string>{"r300.zip", "r100-r300.zip"}, C::pcCanPatch, {"r100-r300.zip"}},
      {"unknown branch with a list", B::gbUnknown, 100, std::vector<std::string>{"r100-r200.zip"}, C::pcUnknownVersion,
       {}},
      {"unknown branch without a list", B::gbUnknown, 0, std::nullopt, C::pcUnknownVersion, {}},
      {"unstable installation", B::gbUnstable, 100,
       std::vector<std::string>{"r100-r900.zip", "wip r100-r200.zip", "wip r200-r300.zip"}, C::pcNeedFullVersion,
       {"wip r200-r300.zip"}},
      {"unstable installation up to date", B::gbUnstable, 300,
       std::vector<std::string>{"wip r100-r200.zip", "wip r200-r300.zip"}, C::pcNoUpdateNeeded, {}},
      // Walks that come back to a revision already passed end there.
      {"patch with equal revisions", B::gbStable, 100, std::vector<std::string>{"r100-r100.zip", "r100-r200.zip"},
       C::pcNeedFullVersion, {"r100-r200.zip"}},
      {"loop back to the start", B::gbStable, 100, std::vector<std::string>{"r100-r200.zip", "r200-r100.zip"},
       C::pcCanPatch, {"r100-r200.zip"}},
      {"loop after the latest", B::gbStable, 100,
       std::vector<std::string>{"r100-r200.zip", "r200-r300.zip", "wip r300-r200.zip"}, C::pcCanPatch,
       {"r100-r200.zip", "r200-r300.zip"}},
      {"loop inside the walk", B::gbStable, 100,
       std::vector<std::string>{"r100-r200.zip", "r200-r150.zip", "r150-r200.zip", "r200-r300.zip"},
       C::pcNeedFullVersion, {"r200-r300.zip"}},
      // A full build (from revision 0) is never a patch, also for an installation at revision 0.
      {"full build at revision 0", B::gbStable, 0, std::vector<std::string>{"r100.zip"}, C::pcNeedFullVersion,
       {"r100.zip"}},
      {"full build before the patches at revision 0", B::gbStable, 0,
       std::vector<std::string>{"r100.zip", "r100-r200.zip"}, C::pcNeedFullVersion, {"r100-r200.zip"}},
      {"unstable full build at revision 0", B::gbUnstable, 0, std::vector<std::string>{"wip r50.zip", "r100.zip"},
       C::pcNeedFullVersion, {"wip r50.zip"}},
  };
  for (const TChainCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TRVBundles bundles;
    if (c.List) bundles.LoadFromJsonString(List(*c.List));
    TRVPatchChain chain;
    // A null list and an empty one are different cases: null gives pcServerError, empty gives
    // pcUnknownVersion. An unknown branch comes before both and gives pcUnknownVersion even with
    // null.
    chain.TryToAssemble(c.Branch, c.From, c.List ? &bundles : nullptr);
    EXPECT_EQ(chain.ChainType(), c.Expected);
    EXPECT_EQ(Names(chain), c.Chain);
    // The chain refers to the list's own bundles.
    for (int i = 0; i < chain.Count(); ++i) {
      // Compares addresses, not names, so a chain that held copies of the bundles would fail here.
      bool found = false;
      for (int j = 0; j < bundles.Count(); ++j) found = found || &bundles.Items(j) == &chain.Items(i);
      EXPECT_TRUE(found);
    }
  }
}

// The server lists only the step to 200. The archive on disk raises the latest revision to 300 and
// also supplies the step that leads there, so the chain mixes both locations.
TEST(PatchChain, LocalArchivesTakePartLikeServerBundles) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "Stonemoor Alpha r200-r300.zip", "patch");
  TRVBundles bundles;
  bundles.LoadFromJsonString(List({"Stonemoor Alpha r100-r200.zip"}));
  bundles.AppendFromLocal(dir.Path());
  TRVPatchChain chain;
  chain.TryToAssemble(B::gbStable, 100, &bundles);
  ASSERT_EQ(chain.ChainType(), C::pcCanPatch);
  ASSERT_EQ(chain.Count(), 2);
  EXPECT_EQ(chain.Items(0).Location, TRVBundleLocation::blServer);
  EXPECT_EQ(chain.Items(1).Location, TRVBundleLocation::blLocal);
  EXPECT_EQ(chain.Last(), &chain.Items(1));
}

// One chain object is used for several assemblies, so bundles left over from an earlier run would
// show. From 200 only the second patch remains, and a null list has to empty the chain as well as
// set the verdict.
TEST(PatchChain, EachAssemblyReplacesThePrevious) {
  TRVBundles bundles;
  bundles.LoadFromJsonString(List({"r100-r200.zip", "r200-r300.zip"}));
  TRVPatchChain chain;
  EXPECT_EQ(chain.ChainType(), C::pcNoUpdateNeeded);  // a new chain
  // An empty chain has no last bundle and answers with null, so callers must check before using
  // it.
  EXPECT_EQ(chain.Last(), nullptr);
  chain.TryToAssemble(B::gbStable, 100, &bundles);
  EXPECT_EQ(chain.Count(), 2);
  chain.TryToAssemble(B::gbStable, 200, &bundles);
  EXPECT_EQ(Names(chain), (std::vector<std::string>{"r200-r300.zip"}));
  chain.TryToAssemble(B::gbStable, 200, nullptr);
  EXPECT_EQ(chain.ChainType(), C::pcServerError);
  EXPECT_EQ(chain.Count(), 0);
}

// Units are powers of 1000: 35000 bytes show as 35kb, where steps of 1024 would give about 34.
// Lines are joined with \r\n and none follows the last; an empty chain gives an empty text.
TEST(PatchChain, ChainText) {
  TRVBundles bundles;
  bundles.LoadFromJsonString("[" + Entry("r100-r200.zip", 512) + "," + Entry("r200-r300.zip", 35000) + "," +
                             Entry("r300-r400.zip", 120000000) + "," + Entry("r400-r500.zip", 3000000000LL) + "]");
  TRVPatchChain chain;
  EXPECT_EQ(chain.GetChainAsString(), "");
  chain.TryToAssemble(B::gbStable, 200, &bundles);
  EXPECT_EQ(chain.GetChainAsString(), "200 -> 300 (35kb)\r\n300 -> 400 (120mb)\r\n400 -> 500 (3gb)");
  chain.TryToAssemble(B::gbStable, 100, &bundles);
  EXPECT_EQ(chain.GetChainAsString(),
            "100 -> 200 (512b)\r\n200 -> 300 (35kb)\r\n300 -> 400 (120mb)\r\n400 -> 500 (3gb)");
  chain.TryToAssemble(B::gbStable, 400, &bundles);
  EXPECT_EQ(chain.GetChainAsString(), "400 -> 500 (3gb)");
}

namespace {
// Bytes is the expected DownloadSize: the sum over the chain, the size of the latest bundle when
// the full version is needed, and 0 when nothing is to be fetched.
struct TSizedCase {
  const char* Label;
  B Branch;
  int32_t From;
  std::vector<std::pair<std::string, int64_t>> List;  // name, size
  C Expected;
  std::vector<std::string> Chain;
  int64_t Bytes;
};
}  // namespace

// Unlike TryToAssemble, AssembleCheapest weighs every route within the branch by its bytes. A
// stable installation gets no unstable patch: "wip r100-r200" and "r200-r300" would cost 2 bytes
// together, yet the full build of 50 is taken.
TEST(PatchChain, CheapestChainByBytes) {
  // In the detour row 100 to 50 to 300 costs 5 + 5 = 10 against 100 for the direct patch; the full
  // build of 1 byte is not considered while patches lead there. At equal cost, 15 + 15 against 30,
  // the shorter chain wins. Two patches of INT64_MAX bytes must add up to INT64_MAX and not wrap
  // to a negative sum, which would look like the cheapest route.
  const TSizedCase cases[] = {
      {"one way", B::gbStable, 100, {{"r100-r200.zip", 10}, {"r200-r300.zip", 20}}, C::pcCanPatch,
       {"r100-r200.zip", "r200-r300.zip"}, 30},
      {"cumulative patch cheaper than two steps", B::gbStable, 100,
       {{"r100-r200.zip", 10}, {"r200-r300.zip", 20}, {"r100-r300.zip", 25}}, C::pcCanPatch, {"r100-r300.zip"}, 25},
      {"two steps cheaper than the cumulative patch", B::gbStable, 100,
       {{"r100-r300.zip", 40}, {"r100-r200.zip", 10}, {"r200-r300.zip", 20}}, C::pcCanPatch,
       {"r100-r200.zip", "r200-r300.zip"}, 30},
      {"the walk's first match leads nowhere", B::gbStable, 100,
       {{"r100-r150.zip", 1}, {"r100-r200.zip", 10}, {"r200-r300.zip", 20}}, C::pcCanPatch,
       {"r100-r200.zip", "r200-r300.zip"}, 30},
      {"a detour through an earlier revision", B::gbStable, 100,
       {{"r100-r300.zip", 100}, {"r100-r50.zip", 5}, {"r50-r300.zip", 5}, {"r300.zip", 1}}, C::pcCanPatch,
       {"r100-r50.zip", "r50-r300.zip"}, 10},
      {"a tie goes to fewer patches", B::gbStable, 100,
       {{"r100-r200.zip", 15}, {"r200-r300.zip", 15}, {"r100-r300.zip", 30}}, C::pcCanPatch, {"r100-r300.zip"}, 30},
      {"loops and equal revisions are passed by", B::gbStable, 100,
       {{"r100-r100.zip", 0}, {"r100-r200.zip", 10}, {"r200-r100.zip", 1}, {"r200-r300.zip", 10}}, C::pcCanPatch,
       {"r100-r200.zip", "r200-r300.zip"}, 20},
      {"other branch stays out", B::gbStable, 100, {{"r300.zip", 50}, {"wip r100-r200.zip", 1}, {"r200-r300.zip", 1}},
       C::pcNeedFullVersion, {"r300.zip"}, 50},
      {"no way: the latest bundle", B::gbStable, 100, {{"r100-r200.zip", 10}, {"r300.zip", 50}}, C::pcNeedFullVersion,
       {"r300.zip"}, 50},
      {"full builds are no patches", B::gbStable, 0, {{"r100.zip", 5}, {"r100-r200.zip", 5}}, C::pcNeedFullVersion,
       {"r100-r200.zip"}, 5},
      {"unstable installation", B::gbUnstable, 100,
       {{"r100-r300.zip", 1}, {"wip r100-r200.zip", 10}, {"wip r200-r300.zip", 10}, {"wip r100-r300.zip", 30}},
       C::pcCanPatch, {"wip r100-r200.zip", "wip r200-r300.zip"}, 20},
      {"up to date", B::gbStable, 300, {{"r100-r300.zip", 1}}, C::pcNoUpdateNeeded, {}, 0},
      {"sizes past 4 GiB", B::gbStable, 100,
       {{"r100-r300.zip", 9000000000LL}, {"r100-r200.zip", 5000000000LL}, {"r200-r300.zip", 3000000000LL}},
       C::pcCanPatch, {"r100-r200.zip", "r200-r300.zip"}, 8000000000LL},
      {"sizes that would overflow", B::gbStable, 100,
       {{"r100-r200.zip", INT64_MAX}, {"r200-r300.zip", INT64_MAX}}, C::pcCanPatch, {"r100-r200.zip", "r200-r300.zip"},
       INT64_MAX},
  };
  for (const TSizedCase& c : cases) {
    SCOPED_TRACE(c.Label);
    std::string json = "[";
    // Built by hand because List gives each entry the size 1, while here the sizes decide the
    // result.
    for (size_t i = 0; i < c.List.size(); ++i) json += (i ? "," : "") + Entry(c.List[i].first, c.List[i].second);
    TRVBundles bundles;
    bundles.LoadFromJsonString(json + "]");
    TRVPatchChain chain;
    chain.AssembleCheapest(c.Branch, c.From, &bundles);
    EXPECT_EQ(chain.ChainType(), c.Expected);
    EXPECT_EQ(Names(chain), c.Chain);
    EXPECT_EQ(chain.DownloadSize(), c.Bytes);
  }
  // The verdicts without a walk are those of TryToAssemble.
  TRVPatchChain chain;
  chain.AssembleCheapest(B::gbStable, 100, nullptr);
  EXPECT_EQ(chain.ChainType(), C::pcServerError);
  // The branch is checked before the list, so the null list does not turn this into pcServerError.
  chain.AssembleCheapest(B::gbUnknown, 100, nullptr);
  EXPECT_EQ(chain.ChainType(), C::pcUnknownVersion);
}

// The direct server patch costs 50 bytes. The two local archives have 100 bytes each and would
// lose if counted by size, so they can win only at a cost of 0.
TEST(PatchChain, ALocalArchiveCostsNothing) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "Stonemoor Alpha r100-r200.zip", std::string(100, 'p'));
  RVTest::WriteFile(dir / "Stonemoor Alpha r200-r300.zip", std::string(100, 'p'));
  TRVBundles bundles;
  bundles.LoadFromJsonString("[" + Entry("Stonemoor Alpha r100-r300.zip", 50) + "," +
                             Entry("Stonemoor Alpha r200-r300.zip", 100) + "]");
  bundles.AppendFromLocal(dir.Path());
  TRVPatchChain chain;
  chain.AssembleCheapest(B::gbStable, 100, &bundles);
  ASSERT_EQ(chain.ChainType(), C::pcCanPatch);
  ASSERT_EQ(chain.Count(), 2);
  EXPECT_EQ(chain.Items(0).Location, TRVBundleLocation::blLocal);
  // The step from 200 to 300 exists twice, and the server's copy comes first in the list. Cost
  // goes before list order here, so the local copy is taken.
  EXPECT_EQ(chain.Items(1).Location, TRVBundleLocation::blLocal);
  EXPECT_EQ(chain.DownloadSize(), 0);
  EXPECT_EQ(chain.LocalCount(), 2);
}
