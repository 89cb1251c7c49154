/*
 * Turns a folder of ZIP archives into a JSON list of them, manifests of the full builds and a
 * signature file for the list. WriteFileList has BuildFileList make the texts in memory, then puts
 * them on the disk. WriteSignature has to follow it, since it signs the list as read back from the
 * folder. NextSerial has to be asked before WriteSignature, since it reads the signature file that
 * is about to be replaced. Nothing is kept between calls but the files in the folder.
 */
#include "RV_Publish.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "RV_Assert.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_GameVersion.h"
#include "RV_ListSignature.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Utils.h"
#include "RV_Zip.h"
#include "RV_ZipDirectory.h"

namespace {

const char* const kArchiveEndsEarly = "The archive ends early";

const char* const kListName = "sm_files";
const char* const kSignatureName = "sm_files.sig";

// Writes aFolder + aName through a temporary file renamed over it, so that a web server serves
// the old file or the new one, never a part.
void WriteReplacing(const std::string& aFolder, const std::string& aName, const std::string& aText) {
  // For "sm_files" this is ".sm_files.tmp" in the same folder, so the rename stays within one file
  // system.
  const std::string temporary = aFolder + "." + aName + ".tmp";
  try {
    RVFiles::WriteAllBytes(temporary, aText);
    RVFiles::MoveFileReplacing(temporary, aFolder + aName);  // replaces on Windows too
  } catch (const ERVError& e) {
    RVFiles::DeleteFile(temporary);
    throw ERVError("Cannot write \"" + aFolder + aName + "\". " + e.what());
  }
}

// A full build is named "<branch> r<n>", not "r<n>-r<m>".
bool IsFullBuild(const std::string& aName) {
  const TRVGameVersion version = TRVGameVersion::NewFromString(RVFiles::ChangeFileExtToEmpty(aName));
  return version.Branch != TRVGameBranch::gbUnknown && version.VersionFrom == 0 && version.VersionTo > 0;
}

}  // namespace

namespace RVPublish {

std::string ManifestName(const std::string& aBuildName) {
  return RVFiles::ChangeFileExtToEmpty(aBuildName) + ".files.json";
}

std::string BuildManifest(const std::string& aArchive, const std::string& aArchiveSha256,
                          const std::string& aPrevious) {
  // The archive's hash stands for its contents, so an equal hash saves inflating every entry
  // again. The old text goes back byte for byte, which lets WriteFileList see that nothing
  // changed. Text that does not parse, or whose fields have the wrong type, throws a json
  // exception and leads to a new manifest.
  if (!aPrevious.empty()) {
    try {
      const nlohmann::json previous = nlohmann::json::parse(aPrevious);
      if (previous.value("build_sha256", std::string()) == aArchiveSha256 && previous.value("version", 0) == 1)
        return aPrevious;
    } catch (const nlohmann::json::exception&) {
      // made anew
    }
  }
  // The entries as the directory lists them, the same directory that a repair reads by ranges.
  std::vector<TRVZipDirEntry> entries;
  {
    TRVFileStream file(aArchive, TRVFileMode::fmOpenRead);
    const int64_t size = file.Size();
    // The ZIP end record lies at the back of the file. For an archive shorter than TailSize the
    // minimum makes the tail the whole file, at offset 0, instead of a negative offset.
    const int64_t tailCount = std::min(size, RVZipDirectory::TailSize);
    const TRVZipEnd end = RVZipDirectory::ReadEnd(file.ReadAt(size - tailCount, tailCount, kArchiveEndsEarly), size - tailCount,
                                                  size);
    entries = RVZipDirectory::ReadDirectory(file.ReadAt(end.DirectoryOffset, end.DirectorySize, kArchiveEndsEarly), end);
  }
  TRVZipReader zip(aArchive);
  nlohmann::json files = nlohmann::json::array(), folders = nlohmann::json::array();
  std::vector<uint8_t> buffer(size_t(1) << 20);
  // Every directory entry must end up in files or folders: the repair compares the number of
  // entries too, and refuses a build whose directory and manifest differ.
  for (const TRVZipDirEntry& entry : entries) {
    if (entry.IsFolder()) {
      folders.push_back(entry.Name);
      continue;
    }
    const std::unique_ptr<TRVStream> content = zip.OpenEntry(entry.Name);
    TRVSha256 sha;
    TRVCrc32 crc;
    // Size, CRC-32 and SHA-256 all come from the inflated bytes, not from what the directory
    // claims. The content passes through one buffer of 1 MiB, so a large entry is never held
    // whole.
    int64_t size = 0;
    for (;;) {
      const size_t n = content->Read(buffer.data(), buffer.size());
      if (n == 0) break;
      sha.Update(buffer.data(), n);
      crc.Update(buffer.data(), n);
      size += static_cast<int64_t>(n);
    }
    files.push_back({{"path", entry.Name}, {"size", size}, {"crc32", crc.Value()}, {"sha256", sha.HexDigest()}});
  }
  const nlohmann::json manifest = {{"version", 1},
                                   {"build", RVFiles::ExtractFileName(aArchive)},
                                   {"build_sha256", aArchiveSha256},
                                   {"files", files},
                                   {"folders", folders}};
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD. The default handler
  // would throw a json exception, which the ERVError handler in BuildFileList is not written for.
  return manifest.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string PercentEncode(const std::string& aText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: byte 0xC3 must give the indexes 12 and 3, hence "%C3", where a
  // signed char would give a negative index. A space becomes "%20".
  for (unsigned char c : aText) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string BuildFileList(const std::string& aFolder, const std::string& aBaseUrl,
                          std::map<std::string, std::string>* aManifests, std::vector<std::string>* aWarnings) {
  std::string base = aBaseUrl;
  // Must come before back(), which is undefined on an empty string.
  if (base.empty()) throw ERVError("No public base address given");
  if (base.back() != '/') base += '/';
  std::vector<std::string> archives;
  for (const std::string& file : RVFiles::ListFiles(aFolder)) {
    const std::string name = RVFiles::ExtractFileName(file);
    if (name.size() > 4 && RVText::AsciiLower(name.substr(name.size() - 4)) == ".zip") archives.push_back(name);
  }
  // Sorted by bytes, so the list does not depend on the order in which the folder is read;
  // "r10.zip" comes before "r9.zip".
  std::sort(archives.begin(), archives.end());
  nlohmann::json list = nlohmann::json::array();
  const std::string folder = RVFiles::IncludeTrailingDelimiter(aFolder);
  for (const std::string& name : archives) {
    const std::string sha256 = RVCrypto::FileSha256Hex(folder + name);
    nlohmann::json entry = {{"name", name},
                            {"size", FileSizeGet(folder + name)},
                            {"url", base + PercentEncode(name)},
                            {"sha256", sha256}};
    if (IsFullBuild(name)) {
      const std::string manifestName = ManifestName(name);
      const std::string previous =
          RVFiles::FileExists(folder + manifestName) ? RVFiles::ReadAllBytes(folder + manifestName) : std::string();
      std::string text;
      try {
        text = BuildManifest(folder + name, sha256, previous);
      } catch (const ERVError& e) {
        // One unreadable build does not stop the publishing: its entry is listed without
        // "manifest", and the loop goes on.
        if (aWarnings) aWarnings->push_back("\"" + name + "\" gets no manifest: " + e.what());
        list.push_back(std::move(entry));
        continue;
      }
      // Size and hash are taken from the very text that is handed out, and before it is moved into
      // aManifests below. The file must be written without any change, as the repair checks its
      // SHA-256.
      entry["manifest"] = {{"name", manifestName},
                           {"size", static_cast<int64_t>(text.size())},
                           {"sha256", RVCrypto::Sha256Hex(text)},
                           {"url", base + PercentEncode(manifestName)}};
      if (aManifests) (*aManifests)[manifestName] = std::move(text);
    }
    list.push_back(std::move(entry));
  }
  return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int WriteFileList(const std::string& aFolder, const std::string& aBaseUrl, std::vector<std::string>* aWarnings) {
  const std::string folder = RVFiles::IncludeTrailingDelimiter(aFolder);
  std::map<std::string, std::string> manifests;
  const std::string text = BuildFileList(folder, aBaseUrl, &manifests, aWarnings);
  // Manifests go first, because the list names them. One whose bytes are the same as on the disk
  // is not written again.
  for (const auto& [name, manifest] : manifests)
    if (!RVFiles::FileExists(folder + name) || RVFiles::ReadAllBytes(folder + name) != manifest)
      WriteReplacing(folder, name, manifest);
  WriteReplacing(folder, kListName, text);
  return static_cast<int>(nlohmann::json::parse(text).size());
}

void WriteSignature(const std::string& aFolder, const std::vector<std::string>& aPrivateKeysPem, int64_t aSerial,
                    int64_t aExpires) {
  const std::string folder = RVFiles::IncludeTrailingDelimiter(aFolder);
  // The signature covers these exact bytes; a list written again with other contents needs a new
  // signature.
  const std::string list = RVFiles::ReadAllBytes(folder + kListName);
  WriteReplacing(folder, kSignatureName, TRVListSignature::NewSigned(list, aSerial, aExpires, aPrivateKeysPem).ToText());
}

int64_t NextSerial(const std::string& aFolder, int64_t aNow) {
  const std::string path = RVFiles::IncludeTrailingDelimiter(aFolder) + kSignatureName;
  if (!RVFiles::FileExists(path)) return aNow;
  int64_t previous = 0;
  try {
    previous = TRVListSignature::NewFromText(RVFiles::ReadAllBytes(path)).Serial;
  } catch (const ERVError&) {
    return aNow;  // a signature file that cannot be read is replaced
  }
  // With aNow 1000, a previous serial of 900 gives 1000, 1000 gives 1001 and 1005 gives 1006, so
  // serials grow even when two publishes fall in one second or the clock was set back.
  return previous >= aNow ? previous + 1 : aNow;
}

std::string MakeKey(const std::string& aPrivateKeyFile) {
  const RVCrypto::TRVEd25519KeyPair pair = RVCrypto::Ed25519Generate();
  // Saved before the public key is returned, so that a write that throws hands out no public key.
  RVFiles::WritePrivateFile(aPrivateKeyFile, pair.PrivateKeyPem);
  return RVCrypto::Base64Encode(pair.PublicKey);
}

std::string ReadPrivateKey(const std::string& aPrivateKeyFile) {
  const std::string pem = RVFiles::ReadAllBytes(aPrivateKeyFile);
  try {
    // Called only to see whether the text parses as a key; the result is dropped. Reading the file
    // stays outside the try block, so a read error keeps its own message.
    RVCrypto::Ed25519PublicKeyOf(pem);
  } catch (const ERVError&) {
    throw ERVError("\"" + aPrivateKeyFile + "\" holds no Ed25519 private key");
  }
  return pem;
}

std::string PublicKeyOf(const std::string& aPrivateKeyPem) {
  return RVCrypto::Base64Encode(RVCrypto::Ed25519PublicKeyOf(aPrivateKeyPem));
}

}  // namespace RVPublish
