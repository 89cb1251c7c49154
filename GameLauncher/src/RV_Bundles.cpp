#include "RV_Bundles.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <functional>
#include <queue>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "RV_Assert.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_Text.h"
#include "RV_Utils.h"

using nlohmann::json;

namespace {

[[noreturn]] void CastError(const char* aKey, const char* aWanted) {
  throw ERVError(std::string("File list: the value of \"") + aKey + "\" cannot be read as " + aWanted);
}

// The reader's conversions: a number where text belongs becomes its text, nothing becomes "".
std::string ReadText(const json& aObject, const char* aKey) {
  auto it = aObject.find(aKey);
  if (it == aObject.end()) return std::string();
  switch (it->type()) {
    case json::value_t::string: return it->get_ref<const std::string&>();
    case json::value_t::null: return std::string();
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return it->dump();
    default: CastError(aKey, "text");
  }
}

bool ParseWhole(std::string_view aText, int64_t& aValue) {
  const auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return ec == std::errc() && end == aText.data() + aText.size();
}

int64_t TruncateToInt64(double aValue, const char* aKey) {
  if (!std::isfinite(aValue) || aValue >= 9223372036854775808.0 || aValue < -9223372036854775808.0)
    CastError(aKey, "a 64-bit integer");
  return static_cast<int64_t>(std::trunc(aValue));
}

// A number given as text reads as that number ("1234", " 1234 ", "+12", "12.7" -> 12); text that
// holds no number reads as 0, as the default-value conversion of the reader does.
int64_t TextToInt64(const std::string& aText, const char* aKey) {
  std::string text = RVText::Trim(aText);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  int64_t value = 0;
  if (ParseWhole(text, value)) return value;
  double real = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), real);
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return TruncateToInt64(real, aKey);
  return 0;
}

int64_t ReadInt64(const json& aObject, const char* aKey) {
  auto it = aObject.find(aKey);
  if (it == aObject.end()) return 0;
  switch (it->type()) {
    case json::value_t::number_integer: return it->get<int64_t>();
    case json::value_t::number_unsigned: {
      const uint64_t value = it->get<uint64_t>();
      if (value > static_cast<uint64_t>(INT64_MAX)) CastError(aKey, "a 64-bit integer");
      return static_cast<int64_t>(value);
    }
    case json::value_t::number_float: return TruncateToInt64(it->get<double>(), aKey);
    case json::value_t::string: return TextToInt64(it->get_ref<const std::string&>(), aKey);
    case json::value_t::boolean: return it->get<bool>() ? 1 : 0;
    case json::value_t::null: return 0;
    default: CastError(aKey, "a 64-bit integer");
  }
}

TRVGameVersion VersionFromName(const std::string& aName) {
  return TRVGameVersion::NewFromString(RVFiles::ChangeFileExtToEmpty(aName));
}

std::unique_ptr<TRVBundle> BundleFromJsonObject(const json& aObject) {
  if (!aObject.is_object()) throw ERVError("File list: an element is not a JSON object");
  auto bundle = std::make_unique<TRVBundle>();
  bundle->Name = ReadText(aObject, "name");
  bundle->Size = ReadInt64(aObject, "size");
  bundle->Url2 = ReadText(aObject, "url");
  bundle->Sha256 = ReadText(aObject, "sha256");
  // An addition that readers of before ignore; one that cannot be used is ignored here too.
  const auto manifest = aObject.find("manifest");
  if (manifest != aObject.end() && manifest->is_object()) {
    TRVBundle::TManifest read;
    try {
      read = {ReadText(*manifest, "name"), ReadInt64(*manifest, "size"), RVText::AsciiLower(ReadText(*manifest, "sha256")),
              ReadText(*manifest, "url")};
    } catch (const ERVError&) {
      read = {};
    }
    const bool hex = read.Sha256.size() == 64 &&
                     std::all_of(read.Sha256.begin(), read.Sha256.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (hex && read.Size > 0 && !read.Url.empty()) bundle->Manifest = std::move(read);
  }
  bundle->Location = TRVBundleLocation::blServer;
  bundle->Version = VersionFromName(bundle->Name);
  return bundle;
}

json Parse(const std::string& aJson) {
  try {
    return json::parse(aJson);
  } catch (const json::exception& e) {
    throw ERVError(e.what());
  }
}

bool IsZipName(const std::string& aName) {
  return aName.size() >= 4 && RVText::SameTextAscii(std::string_view(aName).substr(aName.size() - 4), ".zip");
}

// The "*.zip" archives directly in aPath, sorted by name: the folder listing has no defined
// order, and sorting keeps the tie-breaks repeatable.
std::vector<std::string> LocalArchives(const std::string& aPath) {
  std::vector<std::string> archives;
  for (const std::string& file : RVFiles::ListFiles(aPath))
    if (IsZipName(RVFiles::ExtractFileName(file))) archives.push_back(aPath + RVFiles::ExtractFileName(file));
  std::sort(archives.begin(), archives.end());
  return archives;
}

}  // namespace

std::unique_ptr<TRVBundle> TRVBundle::CreateFromJson(const std::string& aJson) {
  return BundleFromJsonObject(Parse(aJson));
}

std::unique_ptr<TRVBundle> TRVBundle::CreateFromLocalFile(const std::string& aFilename) {
  auto bundle = std::make_unique<TRVBundle>();
  bundle->Name = RVFiles::ExtractFileName(aFilename);
  bundle->Size = FileSizeGet(aFilename);
  bundle->Url2 = aFilename;
  bundle->Location = TRVBundleLocation::blLocal;
  bundle->Version = VersionFromName(bundle->Name);
  return bundle;
}

void TRVBundle::CheckDownload(int64_t aSize, const std::string& aSha256) const {
  if (Sha256.empty()) return;
  // The size first: it tells a cut or padded download from a different archive.
  if (aSize != Size) throw ERVError(std::to_string(aSize) + " bytes arrived where the file list gives " + std::to_string(Size));
  if (aSha256 != RVText::AsciiLower(Sha256)) throw ERVError("The archive's SHA-256 differs from the file list's");
}

void TRVBundle::CheckDownload(std::string_view aBytes) const {
  if (Sha256.empty()) return;
  CheckDownload(static_cast<int64_t>(aBytes.size()), RVCrypto::Sha256Hex(aBytes));
}

void TRVBundles::LoadFromJsonString(const std::string& aJson) {
  Clear();
  const json list = Parse(aJson);
  if (!list.is_array()) throw ERVError("File list: the reply is not a JSON array");
  fList.reserve(list.size());
  for (const json& element : list) Add(BundleFromJsonObject(element));
}

void TRVBundles::AppendFromLocal(const std::string& aPath) {
  for (const std::string& archive : LocalArchives(aPath)) Add(TRVBundle::CreateFromLocalFile(archive));
}

std::vector<std::string> TRVBundles::AppendListedFromLocal(const std::string& aPath) {
  const int listed = Count();
  std::vector<std::string> leftOut;
  for (const std::string& archive : LocalArchives(aPath)) {
    const std::string name = RVFiles::ExtractFileName(archive);
    try {
      std::unique_ptr<TRVBundle> bundle = TRVBundle::CreateFromLocalFile(archive);
      // Only archives of the listed sizes are read whole for their digest.
      const TRVBundle* match = nullptr;
      std::string digest;
      for (int i = 0; i < listed && !match; ++i) {
        const TRVBundle& server = Items(i);
        if (server.Location != TRVBundleLocation::blServer || server.Size != bundle->Size || server.Sha256.empty())
          continue;
        if (digest.empty()) digest = RVCrypto::FileSha256Hex(archive);
        if (digest == RVText::AsciiLower(server.Sha256)) match = &server;
      }
      if (!match) {
        leftOut.push_back("The local archive \"" + name + "\" was left out: the signed file list does not list it");
        continue;
      }
      bundle->Version = match->Version;
      bundle->Sha256 = digest;
      Add(std::move(bundle));
    } catch (const ERVError& e) {
      leftOut.push_back("The local archive \"" + name + "\" was left out: " + e.what());
    }
  }
  return leftOut;
}

TRVBundle* TRVBundles::FindLatestVersion(TRVGameBranch aBranch) const {
  TRVBundle* latest = nullptr;
  for (const auto& bundle : fList) {
    if (bundle->Version.Branch != aBranch) continue;
    if (!latest || bundle->Version.VersionTo > latest->Version.VersionTo) latest = bundle.get();
  }
  return latest;
}

TRVBundle& TRVBundles::Items(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) throw ERVError("Argument out of range");
  return *fList[static_cast<size_t>(aIndex)];
}

TRVBundle* TRVPatchChain::BeginAssembly(TRVGameBranch aBranch, int32_t aVersionFrom, const TRVBundles* aFileList) {
  Clear();
  fChainType = TRVPatchChainType::pcUnknown;
  fVersionFrom = aVersionFrom;

  if (aBranch == TRVGameBranch::gbUnknown) {
    fChainType = TRVPatchChainType::pcUnknownVersion;
    return nullptr;
  }
  if (!aFileList) {
    fChainType = TRVPatchChainType::pcServerError;
    return nullptr;
  }
  TRVBundle* latest = aFileList->FindLatestVersion(aBranch);
  if (!latest) {
    fChainType = TRVPatchChainType::pcUnknownVersion;
    return nullptr;
  }
  if (latest->Version.VersionTo <= fVersionFrom) {
    fChainType = TRVPatchChainType::pcNoUpdateNeeded;
    return nullptr;
  }
  return latest;
}

void TRVPatchChain::EndAssembly(TRVBundle* aLatest) {
  if (fList.empty() || Last()->Version.VersionTo != aLatest->Version.VersionTo) {
    Clear();
    Add(aLatest);
    fChainType = TRVPatchChainType::pcNeedFullVersion;
    return;
  }
  fChainType = TRVPatchChainType::pcCanPatch;
}

void TRVPatchChain::TryToAssemble(TRVGameBranch aBranch, int32_t aVersionFrom, const TRVBundles* aFileList) {
  TRVBundle* latest = BeginAssembly(aBranch, aVersionFrom, aFileList);
  if (!latest) return;

  // Walk from the installed revision: the first bundle in list order that starts where the
  // chain stands, any branch or location. A bundle that would lead back to a revision the walk
  // has passed (a loop, or a patch whose two revisions are equal) ends the walk. A full build
  // (no "from" revision) is never a patch, also not for a game installed at revision 0.
  std::unordered_map<int32_t, TRVBundle*> firstStartingAt;
  for (int i = 0; i < aFileList->Count(); ++i)
    if (aFileList->Items(i).Version.VersionFrom != 0)
      firstStartingAt.try_emplace(aFileList->Items(i).Version.VersionFrom, &aFileList->Items(i));
  std::unordered_set<int32_t> passed{fVersionFrom};
  for (int32_t current = fVersionFrom;;) {
    auto next = firstStartingAt.find(current);
    if (next == firstStartingAt.end() || !passed.insert(next->second->Version.VersionTo).second) break;
    Add(next->second);
    current = next->second->Version.VersionTo;
  }
  EndAssembly(latest);
}

namespace {
// A patch's price: the bytes it downloads.
int64_t DownloadCost(const TRVBundle& aBundle) {
  return aBundle.Location == TRVBundleLocation::blLocal ? 0 : std::max<int64_t>(aBundle.Size, 0);
}

int64_t SaturatingAdd(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }
}  // namespace

void TRVPatchChain::AssembleCheapest(TRVGameBranch aBranch, int32_t aVersionFrom, const TRVBundles* aFileList) {
  TRVBundle* latest = BeginAssembly(aBranch, aVersionFrom, aFileList);
  if (!latest) return;
  const int32_t target = latest->Version.VersionTo;

  // Dijkstra over revisions; every patch of the branch is an edge priced by its download.
  // Patches of the other branch stay out: they would leave the game on that branch.
  std::unordered_map<int32_t, std::vector<int>> startingAt;
  for (int i = 0; i < aFileList->Count(); ++i) {
    const TRVGameVersion& version = aFileList->Items(i).Version;
    if (version.Branch == aBranch && version.VersionFrom != 0 && version.VersionFrom != version.VersionTo)
      startingAt[version.VersionFrom].push_back(i);
  }
  struct TReached {
    int64_t Bytes = 0;
    int Steps = 0;
    int Via = -1;  // the bundle that reached the revision; -1 at the start
    bool Done = false;
  };
  std::unordered_map<int32_t, TReached> reached{{aVersionFrom, TReached{}}};
  using TQueued = std::tuple<int64_t, int, int32_t>;  // bytes, steps, revision
  std::priority_queue<TQueued, std::vector<TQueued>, std::greater<>> queue;
  queue.emplace(0, 0, aVersionFrom);
  while (!queue.empty()) {
    const auto [bytes, steps, revision] = queue.top();
    queue.pop();
    TReached& here = reached[revision];
    if (here.Done || here.Bytes != bytes || here.Steps != steps) continue;
    here.Done = true;
    if (revision == target) break;
    const auto edges = startingAt.find(revision);
    if (edges == startingAt.end()) continue;
    for (const int i : edges->second) {
      const TRVBundle& patch = aFileList->Items(i);
      const int64_t toBytes = SaturatingAdd(bytes, DownloadCost(patch));
      const auto [it, fresh] = reached.try_emplace(patch.Version.VersionTo);
      TReached& there = it->second;
      if (!fresh && (there.Done || std::make_pair(there.Bytes, there.Steps) <= std::make_pair(toBytes, steps + 1)))
        continue;
      there = TReached{toBytes, steps + 1, i, false};
      queue.emplace(toBytes, steps + 1, patch.Version.VersionTo);
    }
  }
  const auto end = reached.find(target);
  if (end != reached.end() && end->second.Done) {
    for (int32_t revision = target; reached[revision].Via >= 0;) {
      TRVBundle& patch = aFileList->Items(reached[revision].Via);
      fList.insert(fList.begin(), &patch);
      revision = patch.Version.VersionFrom;
    }
  }
  EndAssembly(latest);
}

int64_t TRVPatchChain::DownloadSize() const {
  int64_t bytes = 0;
  for (const TRVBundle* bundle : fList) bytes = SaturatingAdd(bytes, DownloadCost(*bundle));
  return bytes;
}

int TRVPatchChain::LocalCount() const {
  return static_cast<int>(std::count_if(fList.begin(), fList.end(), [](const TRVBundle* aBundle) {
    return aBundle->Location == TRVBundleLocation::blLocal;
  }));
}

std::string TRVPatchChain::GetChainAsString() const {
  std::string text;
  for (size_t i = 0; i < fList.size(); ++i) {
    const TRVBundle& bundle = *fList[i];
    if (i > 0) text += "\r\n";
    text += std::to_string(bundle.Version.VersionFrom) + " -> " + std::to_string(bundle.Version.VersionTo) + " (" +
            ByteSizeToText(bundle.Size) + ")";
  }
  return text;
}
