/*
 * Checks the signature that goes with a launcher's file list, from signing to the record of the
 * serial on disk. A list is signed with NewSigned, turned into text, and handed to
 * RVListSignature::Check, which returns the signed serial or raises an error whose text the tests
 * compare. Around that path lie the parsing of trusted keys, the highest serial kept in the game
 * folder, the demand for bundle hashes, and the time texts. Tests that sign make fresh keys and
 * pass kNow as the current time, so their results do not hang on the machine's clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "RVTestSupport.h"
#include "RV_Bundles.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_ListSignature.h"

namespace {

// The size holds the only digit 5 in this text; the tampering test finds "5" to change exactly
// that byte.
const std::string kList = R"([{"name":"Stonemoor Alpha r100-r200.zip","size":5,"url":"https://h/a.zip"}])";
const int64_t kNow = 1700000000;

// Two key pairs made anew for each instance, so a signature from one test cannot pass in another.
// Trusted() lists First before Second, the order that the key parsing test compares against.
struct Keys {
  RVCrypto::TRVEd25519KeyPair First = RVCrypto::Ed25519Generate();
  RVCrypto::TRVEd25519KeyPair Second = RVCrypto::Ed25519Generate();
  std::vector<std::string> Trusted() const { return {First.PublicKey, Second.PublicKey}; }
};

}  // namespace

TEST(ListSignature, TextFormRoundTripsAndIgnoresUnknownKeys) {
  Keys keys;
  const TRVListSignature signature =
      TRVListSignature::NewSigned(kList, 42, kNow + 60, {keys.First.PrivateKeyPem, keys.Second.PrivateKeyPem});
  nlohmann::json text = nlohmann::json::parse(signature.ToText());
  EXPECT_EQ(text["version"], 1);
  EXPECT_EQ(text["serial"], 42);
  EXPECT_EQ(text["expires"], kNow + 60);
  ASSERT_EQ(text["signatures"].size(), 2u);
  EXPECT_EQ(text["signatures"][1]["key"], RVCrypto::Base64Encode(keys.Second.PublicKey));

  // Extra keys at the top and inside a signature entry must not matter. Check still returns 42 for
  // the re-dumped text, so the signature covers the signed values and not the bytes of the
  // signature file.
  text["comment"] = "made on the build machine";
  text["signatures"][0]["made_by"] = "release job";
  const TRVListSignature read = TRVListSignature::NewFromText(text.dump());
  EXPECT_EQ(read.Serial, 42);
  EXPECT_EQ(read.Expires, kNow + 60);
  ASSERT_EQ(read.Signatures.size(), 2u);
  EXPECT_EQ(read.Signatures[0].PublicKey, keys.First.PublicKey);
  EXPECT_EQ(read.Signatures[0].Signature, signature.Signatures[0].Signature);
  EXPECT_EQ(RVListSignature::Check(kList, text.dump(), keys.Trusted(), kNow, 0), 42);
}

TEST(ListSignature, TheSignatureBindsTheListItsSerialAndItsExpiry) {
  Keys keys;
  // Signed with one key while two are trusted: a single trusted signature is enough.
  const std::string good = TRVListSignature::NewSigned(kList, 42, kNow + 60, {keys.First.PrivateKeyPem}).ToText();
  EXPECT_EQ(RVListSignature::Check(kList, good, keys.Trusted(), kNow, 0), 42);

  // Changes one number but leaves the old signature bytes in place, as someone without the private
  // key could.
  const auto edited = [&](const char* aKey, int64_t aValue) {
    nlohmann::json text = nlohmann::json::parse(good);
    text[aKey] = aValue;
    return text.dump();
  };
  struct TCase {
    const char* Label;
    std::string List, Signature;
  };
  // Each case would be acceptable but for the signature. Turning size 5 into 6 keeps the JSON
  // valid and its length the same; the added blank does not even change the JSON's meaning, so the
  // list is signed byte for byte and must not be reformatted before the check.
  const TCase cases[] = {
      {"one byte of the list", std::string(kList).replace(kList.find("5"), 1, "6"), good},
      {"a blank added to the list", kList + " ", good},
      {"a higher serial", kList, edited("serial", 43)},
      {"a later expiry", kList, edited("expires", kNow + 600)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(RVTest::ErrorOf([&] { RVListSignature::Check(c.List, c.Signature, keys.Trusted(), kNow, 0); }),
              "The file list's signature is not valid");
  }
}

TEST(ListSignature, UnreadableSignatureFilesAreRefusedWithWhatIsWrong) {
  Keys keys;
  const std::string prefix = "The file list's signature cannot be read: ";
  const std::pair<std::string, std::string> cases[] = {
      {"", "not JSON"},
      {"<html>Not Found</html>", "not JSON"},
      {"[]", "not a JSON object"},
      {R"({"version":2,"serial":1,"expires":2,"signatures":[]})", "unknown version 2"},
      {R"({"version":1,"serial":"1","expires":2,"signatures":[]})", "\"serial\" is not a whole number"},
      {R"({"version":1,"serial":1,"signatures":[]})", "no \"expires\""},
      {R"({"version":1,"serial":1,"expires":2})", "no \"signatures\""},
      {R"({"version":1,"serial":1,"expires":2,"signatures":[{"key":"AAAA"}]})", "a signature without \"signature\""},
      {R"({"version":1,"serial":1,"expires":2,"signatures":[{"key":"A!","signature":"AAAA"}]})", "\"key\" is not base64"},
  };
  for (const auto& testCase : cases) {
    const std::string& text = testCase.first;
    SCOPED_TRACE(text);
    const std::string error = RVTest::ErrorOf([&] { RVListSignature::Check(kList, text, keys.Trusted(), kNow, 0); });
    // Compares only the start, so that further detail may follow the reason.
    EXPECT_EQ(error.rfind(prefix + testCase.second, 0), 0u) << error;
  }
  // An empty signature array is readable, so this is a matter of trust and not of format. The
  // expiry of 2 lies far before kNow, yet the missing trusted key is what gets reported.
  EXPECT_EQ(RVTest::ErrorOf([&] {
              RVListSignature::Check(kList, R"({"version":1,"serial":1,"expires":2,"signatures":[]})", keys.Trusted(),
                                     kNow, 0);
            }),
            "The file list is not signed with a key that this launcher trusts");
}

TEST(ListSignature, PublicKeysFromTheirTextForm) {
  Keys keys;
  const std::string first = RVCrypto::Base64Encode(keys.First.PublicKey);
  const std::string second = RVCrypto::Base64Encode(keys.Second.PublicKey);
  EXPECT_TRUE(RVListSignature::ParsePublicKeys("").empty());
  EXPECT_EQ(RVListSignature::ParsePublicKeys(first), std::vector<std::string>{keys.First.PublicKey});
  // Blanks around a key are dropped, the closing ";" adds no empty key, and the order is kept.
  EXPECT_EQ(RVListSignature::ParsePublicKeys(" " + first + " ;" + second + ";"), keys.Trusted());
  // Three ways to be wrong: text that is not base64, valid base64 that is three bytes short
  // because four characters were cut off, and five bytes encoded properly. One bad entry refuses
  // the whole list although the first key is good, and the message names the bad one.
  for (const std::string& bad : {std::string("not a key"), first.substr(4), RVCrypto::Base64Encode("short")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RVTest::ErrorOf([&] { RVListSignature::ParsePublicKeys(first + ";" + bad); }),
              "Not an Ed25519 public key: " + bad);
  }
}

TEST(ListSignature, TheHighestSerialIsKeptInTheGameFolder) {
  RVTest::TempDir game;
  const std::string state = game / RVListSignature::kStateFileName;
  EXPECT_EQ(RVListSignature::ReadHighestSerial(game.Path()), 0);
  RVListSignature::RecordSerial(game.Path(), 200);
  EXPECT_EQ(RVListSignature::ReadHighestSerial(game.Path()), 200);
  RVListSignature::RecordSerial(game.Path(), 100);  // never lowered
  EXPECT_EQ(RVListSignature::ReadHighestSerial(game.Path()), 200);
  RVListSignature::RecordSerial(game.Path(), 1797396615);
  EXPECT_EQ(RVListSignature::ReadHighestSerial(game.Path()), 1797396615);
  // Replaced in one step: nothing is left beside it.
  EXPECT_EQ(RVFiles::ListFiles(game.Path()), std::vector<std::string>{state});

  RVTest::WriteFile(state, "{\"highest_ser");  // damaged by hand: read as no state
  EXPECT_EQ(RVListSignature::ReadHighestSerial(game.Path()), 0);
  // The damaged state counted as 0, so 5 is higher and gets recorded, although larger serials were
  // stored before.
  RVListSignature::RecordSerial(game.Path(), 5);
  EXPECT_EQ(RVListSignature::ReadHighestSerial(game.Path()), 5);

  // A folder that does not exist is an error for the caller, not a serial silently lost.
  EXPECT_NE(RVTest::ErrorOf([&] { RVListSignature::RecordSerial(game / "missing/", 7); }).find(
                "Cannot record the file list's serial in \"Launcher.state\""),
            std::string::npos);
}

// The state is on the disk when RecordSerial returns, its folder entry too: a power cut right after
// must not bring back an older serial (or none), which would let an older list in again.
std::vector<std::string> gSynced;
// Collects paths in a global, which the test must clear before it installs the hook.
void NoteSync(const std::string& aPath) { gSynced.push_back(aPath); }

TEST(ListSignature, TheHighestSerialIsOnTheDiskWhenRecorded) {
  RVTest::TempDir game;
  gSynced.clear();
  RVFiles::SetSyncHook(&NoteSync);
  RVListSignature::RecordSerial(game.Path(), 300);
  // Removed before the assertions, so that later tests do not add to gSynced.
  RVFiles::SetSyncHook(nullptr);
  const std::string state = game / RVListSignature::kStateFileName;
  EXPECT_NE(std::find(gSynced.begin(), gSynced.end(), state), gSynced.end()) << "the file's content";
  // The folder may be reported without its closing delimiter, while game.Path() has one; both are
  // brought to the same form before comparing.
  const bool folderSynced = std::any_of(gSynced.begin(), gSynced.end(), [&](const std::string& aPath) {
    return RVFiles::IncludeTrailingDelimiter(aPath) == game.Path();
  });
  EXPECT_TRUE(folderSynced) << "the folder entry that names it";
  EXPECT_EQ(RVListSignature::ReadHighestSerial(game.Path()), 300);
}

TEST(ListSignature, TheSerialIsKeptInAGameFolderOfAnyName) {
  RVTest::TempDir root;
  const std::string sep(1, RVFiles::PathDelim);
  // Names outside ASCII, with accented Latin letters and with CJK characters. The second record
  // has to replace an existing file, and the listing shows that no stray file under another name
  // is left behind.
  for (const std::string user : {"J\u00fcrgen", "\u0141ukasz \u00c6r\u00f8", "\u6e21\u8fba"}) {
    SCOPED_TRACE(user);
    const std::string game = root / ("Users" + sep + user + sep + "Games" + sep + "Stonemoor" + sep);
    RVFiles::ForceDirectories(game);
    RVListSignature::RecordSerial(game, 200);
    EXPECT_EQ(RVListSignature::ReadHighestSerial(game), 200);
    RVListSignature::RecordSerial(game, 300);
    EXPECT_EQ(RVListSignature::ReadHighestSerial(game), 300);
    EXPECT_EQ(RVFiles::ListFiles(game), std::vector<std::string>{game + RVListSignature::kStateFileName});
  }
}

TEST(ListSignature, ServerBundlesOfASignedListNeedTheirHashes) {
  TRVBundles bundles;
  // Upper-case hex digits, as in the second hash, are accepted as well.
  bundles.LoadFromJsonString(R"([{"name":"a r1.zip","sha256":")" + std::string(64, 'a') + R"("},
                                 {"name":"b r2.zip","sha256":")" + std::string(64, 'B') + R"("}])");
  EXPECT_NO_THROW(RVListSignature::CheckBundleHashes(bundles));
  auto local = std::make_unique<TRVBundle>();
  local->Location = TRVBundleLocation::blLocal;
  local->Name = "c r3.zip";
  bundles.Add(std::move(local));  // archives of the game folder carry none
  EXPECT_NO_THROW(RVListSignature::CheckBundleHashes(bundles));

  // No hash, one digit too few, and the right length with a "g" that is not hexadecimal. The first
  // bundle is valid in each list, so the error must name the second.
  for (const std::string& hash : {std::string(), std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    TRVBundles list;
    list.LoadFromJsonString(R"([{"name":"a r1.zip","sha256":")" + std::string(64, 'a') + R"("},{"name":"b r2.zip","sha256":")" +
                            hash + R"("}])");
    EXPECT_EQ(RVTest::ErrorOf([&] { RVListSignature::CheckBundleHashes(list); }),
              "The file list gives no SHA-256 for \"b r2.zip\"");
  }
}

// The second value is 19914 whole days plus 22400 seconds, which is 06:13:20. The third is day
// 11016, the leap day of 2000, a century year that has one because it divides by 400.
TEST(ListSignature, TimesInUtc) {
  EXPECT_EQ(RVListSignature::UtcText(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(RVListSignature::UtcText(1720592000), "2024-07-10 06:13:20 UTC");
  EXPECT_EQ(RVListSignature::UtcText(951782400), "2000-02-29 00:00:00 UTC");
}
