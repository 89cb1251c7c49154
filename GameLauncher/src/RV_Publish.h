#pragma once
// Publishing: the file list that the launcher asks the update server for, made from a folder of
// build and patch archives, so that any static web server can serve updates; its signature; and
// the signing keys.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace RVPublish {
// The JSON array of {"name", "size", "url", "sha256"} for every "*.zip" directly in aFolder (any
// letter case), sorted by name; "url" is aBaseUrl (a "/" is added when missing) followed by the
// percent-encoded file name, "sha256" the archive's SHA-256 in lower-case hexadecimal.
// A full build's entry also carries "manifest": {"name", "size", "sha256", "url"}, naming the
// build's manifest (ManifestName), whose text BuildFileList puts in aManifests (file name ->
// text) when given. A full build that cannot be read as a ZIP archive gets none (its repair
// downloads it whole), and a line in aWarnings says so.
std::string BuildFileList(const std::string& aFolder, const std::string& aBaseUrl,
                          std::map<std::string, std::string>* aManifests = nullptr,
                          std::vector<std::string>* aWarnings = nullptr);
// Writes every full build's manifest, then BuildFileList to aFolder + "sm_files" (each through a
// temporary file, so a web server never serves half a file, nor a list naming a manifest that is
// not there); returns the number of archives listed.
int WriteFileList(const std::string& aFolder, const std::string& aBaseUrl,
                  std::vector<std::string>* aWarnings = nullptr);
// The manifest of a full build "<name>.zip" is "<name>.files.json": JSON {"version": 1, "build",
// "build_sha256", "files": [{"path", "size", "crc32", "sha256"}], "folders": [...]}, paths as the
// archive's entry names, so that a repair can check each file it fetches by ranges against the
// signed list.
std::string ManifestName(const std::string& aBuildName);
// The manifest text of the archive aArchive (its SHA-256 aArchiveSha256): every entry inflated and
// hashed. aPrevious, the manifest published before, is taken as it is when it describes the same
// archive.
std::string BuildManifest(const std::string& aArchive, const std::string& aArchiveSha256,
                          const std::string& aPrevious = std::string());
// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string PercentEncode(const std::string& aText);

// Signs aFolder's "sm_files" as it stands on the disk with every private key (PEM text), and
// writes the signature file "sm_files.sig" beside it (the same way as the list).
void WriteSignature(const std::string& aFolder, const std::vector<std::string>& aPrivateKeysPem, int64_t aSerial,
                    int64_t aExpires);
// The serial for a list published at aNow (seconds since 1970 UTC): aNow, or one more than the
// serial of the folder's current "sm_files.sig" when that is not lower, so that serials grow at
// every publish.
int64_t NextSerial(const std::string& aFolder, int64_t aNow);

// Makes an Ed25519 key pair, writes the private key (PEM) to aPrivateKeyFile, which is created
// readable by its owner alone and never replaces a file, and returns the public key in base64.
std::string MakeKey(const std::string& aPrivateKeyFile);
// The private key in a key file made by MakeKey; raises ERVError naming the file when it holds
// none.
std::string ReadPrivateKey(const std::string& aPrivateKeyFile);
// The public key (base64) of a private key in PEM text.
std::string PublicKeyOf(const std::string& aPrivateKeyPem);
}  // namespace RVPublish
