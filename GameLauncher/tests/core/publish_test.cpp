/*
 * Each test fills a temporary folder with archives, publishes it and reads back what was written.
 * WriteFileList writes the list "sm_files" and a manifest beside each full build that can be read
 * as a zip, and WriteSignature then signs the list's bytes as "sm_files.sig". The order matters:
 * the list must exist before it is signed, and NextSerial looks at the signature already in the
 * folder to choose the next serial. Several tests pass the result to the launcher's own readers,
 * TRVBundles and RVListSignature, so both sides must agree on the format. The last test does the
 * same through the command line tool.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "RVTestBuilds.h"
#include "RVTestSupport.h"
#include "RV_Bundles.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_ListSignature.h"
#include "RV_Publish.h"
#include "RV_Utils.h"

TEST(Publish, ListsArchivesSortedWithSizesAndEncodedAddresses) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "Stonemoor Alpha r200.zip", "12345");
  RVTest::WriteFile(dir / "Stonemoor Alpha r100-r200.ZIP", "123");
#ifdef _WIN32
  // (Windows takes no quotation mark in a name.)
  const std::string odd = "Stonemoor Alpha 'wip' r7 ü.zip", oddUrl = "Stonemoor%20Alpha%20%27wip%27%20r7%20%C3%BC.zip";
#else
  // The name holds what an address must escape: spaces become %20, the quotation marks %22, and
  // "ü" its two UTF-8 bytes, %C3%BC.
  const std::string odd = "Stonemoor Alpha \"wip\" r7 ü.zip", oddUrl = "Stonemoor%20Alpha%20%22wip%22%20r7%20%C3%BC.zip";
#endif
  // An empty archive is still listed. Its name comes first in the list because a quotation mark
  // sorts before the "r" of the other two.
  RVTest::WriteFile(dir / odd, "");
  RVTest::WriteFile(dir / "notes.txt", "not an archive");
  RVTest::WriteFile(dir / "sub/inner.zip", "not listed");
  // The address has no slash at its end here, while other tests pass one; both must give exactly
  // one slash before the name. The count of 3 takes in the upper-case ".ZIP" and leaves out the
  // text file and the archive in the subfolder.
  EXPECT_EQ(RVPublish::WriteFileList(dir.Path(), "https://cdn.example/updates"), 3);
  const auto list = nlohmann::json::parse(RVTest::ReadFile(dir / "sm_files"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], odd);
  EXPECT_EQ(list[0]["url"], "https://cdn.example/updates/" + oddUrl);
  EXPECT_EQ(list[1]["name"], "Stonemoor Alpha r100-r200.ZIP");
  EXPECT_EQ(list[1]["size"], 3);
  EXPECT_EQ(list[2]["name"], "Stonemoor Alpha r200.zip");
  EXPECT_EQ(list[2]["size"], 5);
  EXPECT_EQ(list[2]["url"], "https://cdn.example/updates/Stonemoor%20Alpha%20r200.zip");
}

// Each full build gets a manifest of its files (entry names, sizes, SHA-256 of the contents),
// written beside it and named in its entry with its size and SHA-256; patches get none, and a
// manifest is not listed as an archive. A publish again reuses the manifest of an unchanged build.
TEST(Publish, EachFullBuildGetsAManifestNamedInItsEntry) {
  RVTest::TempDir dir;
  // A name ending in "/" is a folder. "data/empty.txt" has the same empty content but is a file,
  // so it must appear among the manifest's files with size 0.
  const RVTest::TTree build = {{"version", "r200\r\n"},
                               {"Stonemoor.exe", RVTest::SomeBytes(5000, 1)},
                               {"data/", ""},
                               {"data/a.bin", RVTest::SomeBytes(70000, 2)},
                               {"data/empty.txt", ""},
                               {"maps/", ""}};
  RVTest::ZipBuild(dir / "Stonemoor Alpha r200.zip", build);
  // These bytes are no zip, yet no warning is expected below: a patch is not held to being a
  // readable archive.
  RVTest::WriteFile(dir / "Stonemoor Alpha r100-r200.zip", "a patch");
  std::vector<std::string> warnings;
  EXPECT_EQ(RVPublish::WriteFileList(dir.Path(), "https://cdn.example/updates/", &warnings), 2);
  EXPECT_TRUE(warnings.empty());
  const std::string listText = RVTest::ReadFile(dir / "sm_files");
  const auto list = nlohmann::json::parse(listText);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].contains("manifest"));
  const std::string manifestText = RVTest::ReadFile(dir / "Stonemoor Alpha r200.files.json");
  // The whole object is compared, so a missing or an extra field fails too. Size and hash are
  // those of the manifest file's exact bytes.
  EXPECT_EQ(list[1]["manifest"], (nlohmann::json{{"name", "Stonemoor Alpha r200.files.json"},
                                                  {"size", manifestText.size()},
                                                  {"sha256", RVCrypto::Sha256Hex(manifestText)},
                                                  {"url", "https://cdn.example/updates/Stonemoor%20Alpha%20r200.files.json"}}));
  const auto manifest = nlohmann::json::parse(manifestText);
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["build"], "Stonemoor Alpha r200.zip");
  // This hash ties the manifest to one exact archive, not just to its name.
  EXPECT_EQ(manifest["build_sha256"], list[1]["sha256"]);
  RVTest::TTree listed;
  for (const auto& file : manifest["files"]) {
    const std::string path = file["path"];
    // at() throws for a path that the build does not have, so an invented entry fails here; the
    // comparison after the loop finds files that the manifest left out.
    const std::string& content = build.at(path);
    EXPECT_EQ(file["size"], content.size()) << path;
    EXPECT_EQ(file["sha256"], RVCrypto::Sha256Hex(content)) << path;
    EXPECT_EQ(file["crc32"], crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size())) << path;
    listed[path] = content;
  }
  EXPECT_EQ(listed, RVTest::FilesOf(build));
  // The folders are sorted first because their order in the manifest is not part of what is
  // tested. The empty "maps/" must be there as well as "data/", which holds files.
  std::vector<std::string> folders = manifest["folders"];
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"data/", "maps/"}));
  // What the launcher reads of the entry.
  TRVBundles bundles;
  bundles.LoadFromJsonString(listText);
  EXPECT_FALSE(bundles.Items(0).HasManifest());
  EXPECT_EQ(bundles.Items(1).Manifest.Url, "https://cdn.example/updates/Stonemoor%20Alpha%20r200.files.json");
  EXPECT_EQ(bundles.Items(1).Manifest.Sha256, RVCrypto::Sha256Hex(manifestText));

  // Published again: the same list and manifest. A build that is no readable archive gets none,
  // with a warning, and is still listed.
  RVTest::WriteFile(dir / "Stonemoor Alpha r300.zip", "not a zip");
  warnings.clear();
  EXPECT_EQ(RVPublish::WriteFileList(dir.Path(), "https://cdn.example/updates/", &warnings), 3);
  // The comparison is byte for byte: the list names the manifest by its SHA-256, so any change in
  // its text would change the entry too.
  EXPECT_EQ(RVTest::ReadFile(dir / "Stonemoor Alpha r200.files.json"), manifestText);
  const auto again = nlohmann::json::parse(RVTest::ReadFile(dir / "sm_files"));
  EXPECT_EQ(again[1], list[1]);
  EXPECT_FALSE(again[2].contains("manifest"));
  ASSERT_EQ(warnings.size(), 1u);
  // rfind from position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(warnings[0].rfind("\"Stonemoor Alpha r300.zip\" gets no manifest: ", 0), 0u) << warnings[0];
  EXPECT_FALSE(RVFiles::FileExists(dir / "Stonemoor Alpha r300.files.json"));
}

TEST(Publish, FailsForAMissingFolder) {
  RVTest::TempDir dir;
  EXPECT_ANY_THROW(RVPublish::WriteFileList(dir / "missing", "https://x/"));
}

TEST(Publish, EachEntryCarriesTheArchivesSha256) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "Stonemoor Alpha r200.zip", "12345");
  RVTest::WriteFile(dir / "Stonemoor Alpha r100-r200.zip", "");
  RVPublish::WriteFileList(dir.Path(), "https://cdn.example/updates/");
  const auto list = nlohmann::json::parse(RVTest::ReadFile(dir / "sm_files"));
  ASSERT_EQ(list.size(), 2u);
  // The patch was written empty, so this is the SHA-256 of no bytes at all. Being a literal, it
  // checks the hash without relying on RVCrypto.
  EXPECT_EQ(list[0]["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(list[1]["sha256"], RVCrypto::Sha256Hex("12345"));
  // What the launcher reads of it.
  TRVBundles bundles;
  bundles.LoadFromJsonString(RVTest::ReadFile(dir / "sm_files"));
  EXPECT_EQ(bundles.Items(1).Sha256, RVCrypto::Sha256Hex("12345"));
  EXPECT_NO_THROW(bundles.Items(1).CheckDownload("12345"));
}

TEST(Publish, KeysAreMadeForTheirOwnerAloneAndNeverReplaced) {
  RVTest::TempDir dir;
  const std::string keyFile = dir / "signing.key";
  const std::string publicKey = RVPublish::MakeKey(keyFile);
#ifndef _WIN32  // (on Windows the file's access list says so, which the library does not show)
  // The mask drops the bits beyond read, write and execute; what remains must be exactly 0600,
  // with nothing for group or others.
  EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  EXPECT_EQ(RVPublish::PublicKeyOf(RVPublish::ReadPrivateKey(keyFile)), publicKey);
  EXPECT_EQ(RVListSignature::ParsePublicKeys(publicKey).size(), 1u);

  // Overwriting a private key would lose it for good, so the second MakeKey must fail and leave
  // the file's bytes untouched.
  const std::string before = RVTest::ReadFile(keyFile);
  EXPECT_NE(RVTest::ErrorOf([&] { RVPublish::MakeKey(keyFile); }).find("File exists"), std::string::npos);
  EXPECT_EQ(RVTest::ReadFile(keyFile), before);

  RVTest::WriteFile(dir / "sm_files", "[]");
  EXPECT_EQ(RVTest::ErrorOf([&] { RVPublish::ReadPrivateKey(dir / "sm_files"); }),
            "\"" + dir / "sm_files" + "\" holds no Ed25519 private key");
}

TEST(Publish, TheSignatureCoversTheListAsWrittenAndSerialsGrow) {
  RVTest::TempDir dir;
  const RVCrypto::TRVEd25519KeyPair key = RVCrypto::Ed25519Generate();
  RVTest::WriteFile(dir / "Stonemoor Alpha r200.zip", "12345");
  RVPublish::WriteFileList(dir.Path(), "https://cdn.example/updates/");
  EXPECT_EQ(RVPublish::NextSerial(dir.Path(), 1000), 1000);  // no signature yet
  RVPublish::WriteSignature(dir.Path(), {key.PrivateKeyPem}, 1000, 5000);
  const std::string list = RVTest::ReadFile(dir / "sm_files");
  // The list is checked as read from the disk, since JSON parsed and written again could differ in
  // its bytes. The time 4999 lies just before the expiry at 5000, and a lowest serial of 1000
  // still admits serial 1000.
  EXPECT_EQ(RVListSignature::Check(list, RVTest::ReadFile(dir / "sm_files.sig"), {key.PublicKey}, 4999, 1000), 1000);
  // A second publish within the same second, or with the clock set back, still gets a higher serial.
  EXPECT_EQ(RVPublish::NextSerial(dir.Path(), 1000), 1001);
  EXPECT_EQ(RVPublish::NextSerial(dir.Path(), 900), 1001);
  // The results follow the larger of the clock and the last serial plus one: 900 gives 1001, 2000
  // gives 2000. NextSerial stores nothing, so all three calls start from the signed 1000.
  EXPECT_EQ(RVPublish::NextSerial(dir.Path(), 2000), 2000);
}

TEST(Publish, TheToolMakesAKeyAndSignsWithIt) {
  RVTest::TempDir dir;
  const std::string tool = RVTest::BinDir() + "/stonemoor-publish";
  // The key's folder lies beside "www", not in it, so that the search for a private key among the
  // published files means something.
  const std::string keyFile = dir / "keys/studio.key";
  std::filesystem::create_directories(dir / "keys");
  RVTest::WriteFile(dir / "www/Stonemoor Alpha r200.zip", "12345");
  ASSERT_EQ(RunProcess({tool, "keygen", keyFile}, false, true), 0);
  ASSERT_EQ(RunProcess({tool, "--key", keyFile, "--expires", "2", dir / "www", "https://cdn.example/u/"}, false, true), 0);

  const std::string list = RVTest::ReadFile(dir / "www/sm_files");
  const TRVListSignature signature = TRVListSignature::NewFromText(RVTest::ReadFile(dir / "www/sm_files.sig"));
  const int64_t now = RVListSignature::Now();
  // The tool ran a moment before Now() was read, so the difference is 172800 seconds or slightly
  // less; 60 seconds are allowed for a slow machine.
  EXPECT_NEAR(static_cast<double>(signature.Expires - now), 2 * 86400, 60);
  EXPECT_NEAR(static_cast<double>(signature.Serial), static_cast<double>(now), 60);
  const std::string publicKey = RVCrypto::Ed25519PublicKeyOf(RVPublish::ReadPrivateKey(keyFile));
  EXPECT_EQ(RVListSignature::Check(list, RVTest::ReadFile(dir / "www/sm_files.sig"), {publicKey}, now, 0),
            signature.Serial);

  // A key that cannot be used leaves the published folder as it was.
  RVTest::WriteFile(dir / "www/Stonemoor Alpha r300.zip", "678");
  // The list itself is given as the key file. The new r300 archive would show in a rewritten list,
  // so the unchanged list proves that nothing was written before the key was found unusable.
  EXPECT_NE(RunProcess({tool, "--key", dir / "www/sm_files", dir / "www", "https://cdn.example/u/"}, false, true), 0);
  EXPECT_EQ(RVTest::ReadFile(dir / "www/sm_files"), list);
  // The private key never lands in the published folder.
  for (const std::string& file : RVFiles::ListFiles(dir / "www"))
    EXPECT_EQ(RVTest::ReadFile(file).find("PRIVATE KEY"), std::string::npos) << file;

  // Published again into the same folder, as a studio re-signs before the expiry: both files are
  // replaced, and nothing else is left there.
  ASSERT_EQ(RunProcess({tool, "--key", keyFile, "--expires", "2", dir / "www", "https://cdn.example/u/"}, false, true), 0);
  const std::string again = RVTest::ReadFile(dir / "www/sm_files");
  EXPECT_NE(again.find("Stonemoor Alpha r300.zip"), std::string::npos);
  // Both publishes may fall within one second; the serial must still grow, so no wait is needed
  // between them.
  EXPECT_GT(RVListSignature::Check(again, RVTest::ReadFile(dir / "www/sm_files.sig"), {publicKey}, now, signature.Serial),
            signature.Serial);
  std::vector<std::string> names;
  for (const std::string& file : RVFiles::ListFiles(dir / "www")) names.push_back(RVFiles::ExtractFileName(file));
  std::sort(names.begin(), names.end());
  // The archives here are no readable zips, so no manifests are expected; any temporary file left
  // over would show up as an extra name.
  EXPECT_EQ(names, (std::vector<std::string>{"Stonemoor Alpha r200.zip", "Stonemoor Alpha r300.zip", "sm_files",
                                             "sm_files.sig"}));
}
