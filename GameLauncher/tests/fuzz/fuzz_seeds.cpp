// Writes the seed corpora of the fuzz targets, made from the fixtures of the core tests:
//   fuzz_seeds <folder>   ->  <folder>/<target>/<n>
// Runs in the folder of hdiffz.dll (the diffs are made by the real library).
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "RVTestPatchArchive.h"
#include "RVTestSupport.h"
#include "RV_Crypto.h"
#include "RV_ListSignature.h"
#include "RV_PatchScript.h"
#include "RV_ServerAPI.h"
#include "RV_Text.h"

namespace {
using TSeeds = std::vector<std::string>;

// The index in the list becomes the file name, so putting a seed in the middle renames the ones
// after it, and a shortened list leaves the old files with higher numbers in place.
void Write(const std::string& aFolder, const std::string& aTarget, const TSeeds& aSeeds) {
  for (size_t i = 0; i < aSeeds.size(); ++i)
    RVTest::WriteFile(aFolder + "/" + aTarget + "/seed-" + std::to_string(i), aSeeds[i]);
}

// Encode puts the byte-order mark in front, which is how a reader knows the encoding again; the
// round trip in text_fuzz depends on it.
std::string Utf16(const std::string& aText, bool aBigEndian = false) {
  return RVText::Encode(aText, aBigEndian ? TRVTextEncoding::teUtf16BE : TRVTextEncoding::teUtf16LE);
}

const std::string kHash = "0123456789abcdef0123456789abcdef";

RVTest::PatchArchive SamplePatch() {
  RVTest::PatchArchive patch("r100-r200");
  patch.AddFolder("data\\maps\\")
      .AddFile("data\\maps\\forest.map", "trees and more trees")
      .Delete("data\\old.txt", "old content")
      .DeleteFolder("data\\oldmaps\\")
      .Patch("Launcher.exe", "MZ old launcher bytes 0123456789", "MZ new launcher bytes 0123401234");
  return patch;
}

// One script in four encodings, then handwritten ones: mixed letter case, spacing and line ends
// (LF, CR, CRLF), colons inside a path, missing fields, and an operation that SamplePatch() does
// not produce.
TSeeds PatchScripts() {
  const std::string script = SamplePatch().ScriptText();
  return {script,
          "\xEF\xBB\xBF" + script,
          Utf16(script),
          Utf16(script, true),
          "ADD : : : a.txt\nDel:x\\y.txt:" + kHash + ":\rPATCH  :  a  :  h  :  a.patch\r\n",
          "add : : : C:\\odd:name\r\nadd : tail\r\ndel : a : b\r\npatch:::\r\n",
          "move : a : b : c\r\n"};
}

// aSize goes in without quotes, so a caller can give any JSON number. Nothing is escaped: a quote
// or backslash in aName would break the JSON.
std::string Entry(const std::string& aName, const std::string& aSize = "1") {
  return R"({"name":")" + aName + R"(","size":)" + aSize + R"(,"url":"https://h/)" + aName + R"("})";
}

// The first list holds a connected chain, r100 to r200 to r300, and a size beyond 32 bits. The
// second has r1-r2 and r2-r1, which lead back to each other. The rest are valid JSON with wrong
// types, odd numbers, no list at all or an empty one.
TSeeds FileLists() {
  return {"[" + Entry("Stonemoor Alpha r100.zip") + "," + Entry("Stonemoor Alpha r100-r200.zip") + "," +
              Entry("Stonemoor Alpha r200-r300.zip") + "," + Entry("Stonemoor Alpha r300.zip", "123456789012") + "]",
          "[" + Entry("Stonemoor Alpha wip r14400-r14500.zip") + "," + Entry("Stonemoor Alpha wip r14500.zip") + "," +
              Entry("Stonemoor Alpha r1-r2.zip") + "," + Entry("Stonemoor Alpha r2-r1.zip") + "]",
          R"([{"name":"a r1.zip","size":"12.7","url":null},{"name":5,"size":true},{"size":-3e2}])",
          R"([{"name":"a r1.zip","size":" +1234 "},{"name":"b r0-r1.zip","size":18446744073709551615}])",
          R"({"name":"not a list r1.zip"})",
          "[]"};
}

// The last text needs its explicit length: it begins with a zero byte, so as a plain literal it
// would be empty.
TSeeds VersionTexts() {
  return {"Stonemoor Alpha r14500",
          "Stonemoor Alpha wip r14400-r14500",
          "r100_r200",
          "r99999999999",
          "r200\r\n",
          "\r\n\r\n  r200   \t\r\n",
          "\xEF\xBB\xBFr200\r\n",
          Utf16("wip r100-r200\r\n"),
          Utf16("r200\r\n", true),
          "r100\r\nr200",
          std::string("\x00\x01\xFF\xFEr", 5)};
}

TSeeds Archives() {
  RVTest::PatchArchive patch = SamplePatch();
  // A braced list is evaluated left to right, so the first archive's bytes are taken before
  // Stored() is called on the same object.
  TSeeds seeds = {patch.Bytes(), patch.Stored().Bytes()};
  // Two names that differ only in letter case, for the rule in zip_fuzz that the first entry wins.
  seeds.push_back(RVTest::ZipBytes({{"data/", ""}, {"data/Map.TXT", "map"}, {"DATA/map.txt", "second"}, {"script", ""}}));
  seeds.push_back(RVTest::ZipBytes({{"version", "r1\r\n"}, {"empty", ""}}, true));
  return seeds;
}

// The length has two bytes, so aOld may be at most 65535 bytes long; a longer one would be cut in
// the wrong place by hdiffpatch_fuzz. The long text in Diffs() has 4890 bytes, 0x131A, and so
// starts with 1A 13.
std::string DiffInput(const std::string& aOld, const std::string& aNew) {
  const size_t size = aOld.size();
  // The braces make a string of these two characters; parentheses would mean a count and a fill
  // character.
  return std::string{static_cast<char>(size & 0xFF), static_cast<char>(size >> 8)} + aOld + RVTest::MakeDiff(aOld, aNew);
}

TSeeds Diffs() {
  std::string longOld, longNew;
  for (int i = 0; i < 200; ++i) {
    longOld += "line " + std::to_string(i) + " of the old file\n";
    longNew += "line " + std::to_string(i % 150) + (i % 7 ? " of the old file\n" : " changed\n");
  }
  return {DiffInput("01234567890123456789ABCDefgh", "01234012340123401234abcdEFGH"), DiffInput("", "all new"),
          DiffInput("same", "same"), DiffInput("gone", ""), DiffInput(longOld, longNew)};
}

TSeeds Texts() {
  return {"plain\r\ntext\nlines\rend",
          "\xEF\xBB\xBF\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\r\n",
          Utf16("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80 text\r\n"),
          Utf16("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80 text\r\n", true),
          std::string("\xFF\xFE\x00\xD8\x41\x00", 6),  // a lone high surrogate
          std::string("\xFE\xFF\xDC\x00\x00", 5),       // a lone low surrogate and an odd byte
          "  \t trimmed \x01 "};
}
TSeeds Signatures() {
  // The lengths are those of an Ed25519 public key and signature, so the text has the right form
  // although nothing was signed.
  const std::string key(32, 'k'), signature(64, 's');
  TRVListSignature signed1;
  signed1.Serial = 1718000000;
  signed1.Expires = 1720592000;
  signed1.Signatures = {{key, signature}, {std::string(32, 'l'), std::string(64, 't')}};
  return {signed1.ToText(),
          R"({"version":1,"serial":5,"expires":9,"signatures":[],"extra":{"ignored":[1,2]}})",
          R"({"version":2,"serial":-1,"expires":1e40,"signatures":[{"key":"!!","signature":7}]})",
          R"({"serial":"1718000000"})",
          "[]"};
}

TSeeds Results() {
  const std::string hash(64, 'a');
  TRVPatchResults results;
  // Sizes are counted by hand and must equal the byte length of the text hashed beside them.
  results.Add({"data\\maps\\forest.map", 20, RVCrypto::Sha256Hex(std::string("trees and more trees"))});
  results.Add({"Launcher.exe", 32, RVCrypto::Sha256Hex(std::string("MZ new launcher bytes 0123401234"))});
  return {results.ToText(),
          "data\\maps\\forest.map  :  20  :  " + hash + "\r\nLauncher.exe  :  0  :  " + hash + "\r\n",
          "odd:name:with:colons  :  007  :  " + hash + "\n  padded  :  1:" + hash + "\r",
          "a.txt  :  -1  :  " + hash + "\r\n",
          "a.txt  :  99999999999999999999  :  " + hash + "\r\n",
          "a.txt  :  5  :  " + std::string(64, 'G') + "\r\n",
          ":  5  :  " + hash};
}

TSeeds Journals() {
  // Leaves the steps array open, so each use has to end with "]}". The staged names "1" and "2"
  // and most paths match the game folder that journal_fuzz lays out; "3" has no staged file there.
  const std::string head = R"({"format":"stonemoor-update-journal","bundle":"patch r100-r200.zip","steps":[)";
  return {head + R"({"do":"move-in","path":"version","staged":"1"},{"do":"add-folder","path":"maps\\deep\\"},)" +
              R"({"do":"replace-launcher","path":"Launcher.exe","staged":"2"},{"do":"delete-file","path":"data\\a.txt"},)" +
              R"({"do":"delete-folder","path":"data\\empty\\"}]})",
          head + R"({"do":"move-in","path":"data\\new.txt","staged":"3"},{"do":"move-in","path":"data","staged":"1"}]})",
          head + R"({"do":"delete-file","path":"..\\outside\\keep.txt"},{"do":"move-in","path":"x","staged":"../version"}]})",
          head + R"({"do":"delete-folder","path":".\\"},{"do":"format-disk","path":"x"}]})",
          R"({"format":"stonemoor-update-journal","steps":{}})",
          "{\"format\":\"stonemoor-update-jour"};
}

// validators_fuzz demands 0 <= Durable <= Size of whatever is accepted, so the seeds lie on both
// sides: 5 of 5 is the limit, 5001 of 5000 is past it.
TSeeds Validators() {
  return {TRVDownloadValidators{"https://h/a.zip", 300000, "\"v1\"", "", 100000}.ToText(),
          TRVDownloadValidators{"https://h/b.zip", 5, "W/\"weak\"", "Tue, 15 Dec 2026 10:00:00 GMT", 5}.ToText(),
          R"({"url":"https://elsewhere/a.zip","size":5000,"etag":"\"v1\"","last-modified":""})",
          R"({"url":"u","size":5000,"etag":"e","last-modified":"","durable":5001})",
          R"({"url":"u","size":-5,"etag":"e","last-modified":"","durable":-6})",
          "[1,2,3]"};
}
}  // namespace

int main(int aArgc, char** aArgv) {
  if (aArgc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  const std::string folder = aArgv[1];
  // A failure stops the run with exit code 1, but the corpora written before it stay on disk.
  try {
    Write(folder, "patchscript_fuzz", PatchScripts());
    Write(folder, "bundles_fuzz", FileLists());
    Write(folder, "gameversion_fuzz", VersionTexts());
    Write(folder, "zip_fuzz", Archives());
    Write(folder, "zipdirectory_fuzz", Archives());
    Write(folder, "hdiffpatch_fuzz", Diffs());
    Write(folder, "text_fuzz", Texts());
    Write(folder, "listsignature_fuzz", Signatures());
    Write(folder, "results_fuzz", Results());
    Write(folder, "journal_fuzz", Journals());
    Write(folder, "validators_fuzz", Validators());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
