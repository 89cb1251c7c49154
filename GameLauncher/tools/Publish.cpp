// stonemoor-publish: writes the update server's file list for a folder of archives, signs it, and
// makes signing keys (docs/publishing.md).
//   stonemoor-publish keygen <private key file>
//   stonemoor-publish [--key <private key file>]... [--expires <days>] <folder> <base address>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "RV_ListSignature.h"
#include "RV_Publish.h"

namespace {

const char* const kDescription =
    "Lists every *.zip in <folder> in <folder>/sm_files, each with its name, size, SHA-256 and\n"
    "download address <base address><name>; each full build gets a manifest of its files\n"
    "(<build name>.files.json), named in its entry, for repairs by ranges. Serve the folder so that <base address>sm_files\n"
    "is the launcher's file list (its update server address followed by sm_files).\n"
    "With --key it also signs the list in <folder>/sm_files.sig, for launchers built with the\n"
    "key's public half (-DRV_UPDATE_PUBLIC_KEYS). Keep private keys off the web server.";

// Only the key itself goes to standard output, so a script can capture it; the notes around it go
// to standard error.
int Keygen(const std::string& aKeyFile) {
  const std::string publicKey = RVPublish::MakeKey(aKeyFile);
  std::fprintf(stderr, "Private key written to %s (keep it on the build machine only).\n", aKeyFile.c_str());
  std::fprintf(stderr, "Public key, for -DRV_UPDATE_PUBLIC_KEYS:\n");
  std::printf("%s\n", publicKey.c_str());
  return 0;
}

// Writes the list first and signs it afterwards, since the signing calls get only the folder and
// not the list's text. Errors leave as exceptions, which main turns into exit code 1.
int Publish(const std::string& aFolder, const std::string& aBase, const std::vector<std::string>& aKeyFiles,
            int aExpiresDays) {
  if (aBase.rfind("https://", 0) != 0)
    std::fprintf(stderr, "warning: the launcher only trusts HTTPS download addresses it can verify\n");
  // The keys are read first: a key that cannot be used leaves the published folder as it was.
  std::vector<std::string> keys;
  for (const std::string& file : aKeyFiles) keys.push_back(RVPublish::ReadPrivateKey(file));
  std::vector<std::string> warnings;
  const int count = RVPublish::WriteFileList(aFolder, aBase, &warnings);
  for (const std::string& warning : warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
  std::printf("Published %d archive(s) in %s/sm_files\n", count, aFolder.c_str());
  // Without a key the run ends here, before a serial is chosen, so --expires has no effect.
  if (keys.empty()) return 0;
  const int64_t now = RVListSignature::Now();
  const int64_t serial = RVPublish::NextSerial(aFolder, now);
  // Times are in seconds: the default of 30 days adds 30 * 86400 = 2592000 to the same moment that
  // the serial was asked for.
  const int64_t expires = now + int64_t{aExpiresDays} * 86400;
  RVPublish::WriteSignature(aFolder, keys, serial, expires);
  std::printf("Signed it in %s/sm_files.sig: serial %lld, expires %s\n", aFolder.c_str(),
              static_cast<long long>(serial), RVListSignature::UtcText(expires).c_str());
  for (const std::string& key : keys) std::printf("  signed by %s\n", RVPublish::PublicKeyOf(key).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(kDescription, "stonemoor-publish");
  // No subcommand at all means publishing; keygen is the only one.
  app.require_subcommand(0, 1);

  // CLI11 keeps references to the variables bound below and fills them in during parse, so they
  // must live until then.
  std::string keyFile;
  CLI::App* keygen = app.add_subcommand(
      "keygen", "Make an Ed25519 key pair: the private key to a new file,\nthe public key (base64) to the output");
  keygen->add_option("private-key-file", keyFile, "File to create for the private key")->required();

  std::vector<std::string> keyFiles;
  int expiresDays = 30;
  std::string folder, base;
  // Without allow_extra_args(false) a vector option would also swallow the words after its file,
  // here the folder and the base address.
  app.add_option("--key", keyFiles, "Private key file to sign with; give two while rotating keys")
      ->type_name("FILE")
      ->allow_extra_args(false);  // one file per --key, which may be given again
  app.add_option("--expires", expiresDays, "Days until launchers refuse the signed list")
      ->check(CLI::Range(1, 3650))
      ->capture_default_str();
  // Neither positional is marked as required, because keygen runs without them; the check after
  // parsing covers publishing.
  app.add_option("folder", folder, "Folder of the archives, served by the web server");
  app.add_option("base-address", base, "Public address of that folder");

  try {
    app.parse(argc, argv);
    // Thrown inside the try block so that it is reported and given an exit code just like the
    // parser's own errors.
    if (!keygen->parsed() && (folder.empty() || base.empty()))
      throw CLI::RequiredError("<folder> and <base-address>");
  } catch (const CLI::ParseError& e) {
    // Also reached for --help, which CLI11 raises as a ParseError: exit prints the help and
    // returns 0, or for a real error prints the message and returns a nonzero code.
    return app.exit(e);
  }
  try {
    return keygen->parsed() ? Keygen(keyFile) : Publish(folder, base, keyFiles, expiresDays);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
