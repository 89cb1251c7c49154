#include "RV_ServerAPI.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "RV_Crypto.h"
#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Http.h"
#include "RV_MainThread.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Thread.h"
#include "RV_Utils.h"

namespace {

constexpr size_t kReadBufferSize = 2 * 1024 * 1024;
// A slow download still reports this often between two full buffers, so that its line moves.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// The file list's body, up to the cap: a reply that passes it ends the transfer at once.
struct TListBody {
  std::string Text;
  bool TooLarge = false;
};

bool CollectBody(TListBody& aBody, const char* aData, size_t aSize) {
  if (static_cast<int64_t>(aBody.Text.size() + aSize) > TRVServerAPI::MaxFileListSize) {
    aBody.TooLarge = true;
    return false;
  }
  aBody.Text.append(aData, aSize);
  return true;
}

// "HTTP/1.1 404 Not Found" -> "Not Found"; HTTP/2 sends no reason phrase.
std::string ReasonPhrase(const std::string& aStatusLine) {
  const size_t codeStart = aStatusLine.find(' ');
  if (codeStart == std::string::npos) return std::string();
  const size_t reasonStart = aStatusLine.find(' ', codeStart + 1);
  if (reasonStart == std::string::npos) return std::string();
  return RVText::Trim(std::string_view(aStatusLine).substr(reasonStart + 1));
}

// The charset parameter of a Content-Type value, lower-cased; "" when there is none.
std::string CharsetOf(const std::string& aContentType) {
  const std::string type = RVText::AsciiLower(aContentType);
  const size_t at = type.find("charset=");
  if (at == std::string::npos) return std::string();
  std::string charset = type.substr(at + 8);
  const size_t end = charset.find(';');
  if (end != std::string::npos) charset.resize(end);
  charset = RVText::Trim(charset);
  if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
    charset = charset.substr(1, charset.size() - 2);
  return charset;
}

std::string Latin1ToUtf8(const std::string& aBytes) {
  std::string text;
  text.reserve(aBytes.size());
  for (unsigned char c : aBytes) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// The body as UTF-8 text. UTF-8 is the default; Latin-1 is converted; UTF-16 is recognised by
// its name; other single-byte charsets are passed through as they are (file lists are ASCII
// apart from names, and a wrong guess then fails the JSON reader instead of garbling names).
std::string DecodeBody(const std::string& aBody, const std::string& aCharset) {
  if (aCharset == "iso-8859-1" || aCharset == "latin1" || aCharset == "iso_8859-1" || aCharset == "l1")
    return Latin1ToUtf8(aBody);
  if (aCharset == "utf-16le" || aCharset == "utf-16be" || aCharset == "utf-16") {
    const bool hasMark = aBody.size() >= 2 && ((aBody[0] == '\xFF' && aBody[1] == '\xFE') ||
                                               (aBody[0] == '\xFE' && aBody[1] == '\xFF'));
    if (hasMark) return RVText::Decode(aBody).Text;
    const std::string mark = aCharset == "utf-16le" ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    return RVText::Decode(mark + aBody).Text;
  }
  return aBody;
}

std::string RequestUrl(const std::string& aBase, const std::string& aResource) {
  std::string base = RVText::Trim(aBase);
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + aResource;
}

// The bases of a setting: ";" between them, blanks around them ignored, each ending with "/".
std::vector<std::string> SplitAddresses(const std::string& aSetting) {
  std::vector<std::string> bases;
  size_t start = 0;
  while (start <= aSetting.size()) {
    size_t end = aSetting.find(';', start);
    if (end == std::string::npos) end = aSetting.size();
    std::string base = RVText::Trim(std::string_view(aSetting).substr(start, end - start));
    if (!base.empty()) {
      if (base.back() != '/') base += '/';
      bases.push_back(std::move(base));
    }
    start = end + 1;
  }
  if (bases.empty()) bases.push_back(aSetting);
  return bases;
}

// Each base's failure, for the message of a file list that no base gave.
std::string JoinFailures(const std::vector<std::string>& aBases, const std::vector<std::string>& aMessages) {
  if (aMessages.size() == 1) return aMessages.front();
  std::string text;
  for (size_t i = 0; i < aMessages.size(); ++i)
    text += (i ? "; \"" : "\"") + TRVServerAPI::HostOf(aBases[i]) + "\": " + aMessages[i];
  return text;
}

// Sleeps in short slices so that a stop ends the wait at once.
bool SleepWatching(std::chrono::milliseconds aTime, const std::atomic<bool>* aStop) {
  const auto end = std::chrono::steady_clock::now() + aTime;
  for (;;) {
    if (aStop && aStop->load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
  }
}

TRVBusyPolicy WithDefaults(TRVBusyPolicy aPolicy) {
  if (!aPolicy.Sleep) aPolicy.Sleep = SleepWatching;
  if (!aPolicy.Now) aPolicy.Now = [] { return std::chrono::system_clock::now(); };
  if (!aPolicy.Random) {
    auto engine = std::make_shared<std::minstd_rand>(std::random_device()());
    auto lock = std::make_shared<std::mutex>();
    aPolicy.Random = [engine, lock] {
      std::lock_guard<std::mutex> guard(*lock);
      return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
    };
  }
  return aPolicy;
}

std::mutex gDefaultPolicyLock;
TRVBusyPolicy& DefaultPolicy() {
  static TRVBusyPolicy policy = WithDefaults(TRVBusyPolicy());
  return policy;
}

// The waits of one request: a round of sources that found a busy server waits before the next.
class TBusyWaits {
public:
  TBusyWaits(TRVBusyPolicy aPolicy, std::chrono::milliseconds aBudget) : fPolicy(std::move(aPolicy)), fBudget(aBudget) {}

  // Waits before the next round, aOnLine getting the wait's line once a second; false without a
  // wait when it would pass the budget, or when *aStop ended it.
  bool Wait(std::optional<std::chrono::seconds> aRetryAfter, const std::atomic<bool>* aStop, const TRVTextProc& aOnLine) {
    using std::chrono::milliseconds;
    milliseconds wait = fPolicy.FirstWait * (int64_t(1) << std::min(fRound, 20));
    wait = std::min(wait, fPolicy.LongestWait);
    if (aRetryAfter) wait = std::max(wait, std::min<milliseconds>(*aRetryAfter, fPolicy.LongestRetryAfter));
    wait += milliseconds(static_cast<int64_t>(static_cast<double>(wait.count()) * fPolicy.Jitter * fPolicy.Random()));
    ++fRound;
    if (fSpent + wait > fBudget) return false;
    fSpent += wait;
    for (milliseconds left = wait; left.count() > 0;) {
      if (aOnLine) aOnLine(TRVServerAPI::WaitLine(std::chrono::ceil<std::chrono::seconds>(left)));
      const milliseconds slice = std::min(left, milliseconds(1000));
      if (!fPolicy.Sleep(slice, aStop)) return false;
      left -= slice;
    }
    return true;
  }

  const TRVBusyPolicy& Policy() const { return fPolicy; }

private:
  TRVBusyPolicy fPolicy;
  std::chrono::milliseconds fBudget;
  std::chrono::milliseconds fSpent{0};
  int fRound = 0;
};

// The longer of the waits that the servers of a round asked for.
void KeepLonger(std::optional<std::chrono::seconds>& aKept, const ERVServerBusy& aBusy, const TRVBusyPolicy& aPolicy) {
  const std::optional<std::chrono::seconds> wait = RVHttp::RetryAfterOf(aBusy.RetryAfter, aPolicy.Now());
  if (wait && (!aKept || *wait > *aKept)) aKept = wait;
}

// What the server last said of one resource of the file list, with the bytes.
struct TKeptReply {
  std::string ETag;
  std::string LastModified;
  std::string Charset;
  std::string Body;
};

// The last good list (and signature) and the base that gave it, as kept in the list cache file.
struct TListCache {
  std::string Base;
  std::map<std::string, TKeptReply> Replies;  // by resource: "sm_files", "sm_files.sig"

  static std::optional<TListCache> Read(const std::string& aPath) {
    try {
      if (aPath.empty() || !RVFiles::FileExists(aPath)) return std::nullopt;
      const nlohmann::json j = nlohmann::json::parse(RVFiles::ReadAllBytes(aPath));
      TListCache cache;
      cache.Base = j.at("base").get<std::string>();
      for (const auto& [resource, reply] : j.at("replies").items())
        cache.Replies[resource] = {reply.at("etag").get<std::string>(), reply.at("last-modified").get<std::string>(),
                                   reply.at("charset").get<std::string>(),
                                   RVCrypto::Base64Decode(reply.at("body").get<std::string>())};
      return cache;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // A folder that cannot be written keeps no cache: the next check asks in full.
  void Write(const std::string& aPath) const {
    if (aPath.empty()) return;
    nlohmann::json replies = nlohmann::json::object();
    for (const auto& [resource, reply] : Replies)
      replies[resource] = {{"etag", reply.ETag},
                           {"last-modified", reply.LastModified},
                           {"charset", reply.Charset},
                           {"body", RVCrypto::Base64Encode(reply.Body)}};
    try {
      RVFiles::WriteFileDurably(aPath, nlohmann::json{{"version", 1}, {"base", Base}, {"replies", replies}}
                                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception&) {
    }
  }
};

}  // namespace

struct TRVServerAPI::TShared {
  std::string ServerAddress;
  std::vector<std::string> Bases;
  // The bases in the order in which downloads try them: those that failed go last.
  mutable std::mutex OrderCS;
  std::vector<size_t> Order;
  std::string ClientName;
  std::string CaBundle;
  std::mutex RestCS;  // guards Request: requests reach the server one after another
  // One client for every file list request, so connections are reused.
  std::unique_ptr<TRVHttpClient> Request;
  std::atomic<int64_t> TimeLimitMs{std::chrono::milliseconds(TRVServerAPI::FileListTimeLimit).count()};
  std::atomic<int64_t> MinRate{TRVServerAPI::MinDownloadRate};
  std::atomic<int64_t> MinRateWindowMs{std::chrono::milliseconds(TRVServerAPI::MinDownloadRateWindow).count()};
  mutable std::mutex SettingsCS;  // guards Policy and ListCacheFile
  TRVBusyPolicy Policy = TRVServerAPI::DefaultBusyPolicy();
  std::string ListCacheFile;

  TRVBusyPolicy BusyPolicy() const {
    std::lock_guard<std::mutex> guard(SettingsCS);
    return Policy;
  }
  std::string CacheFile() const {
    std::lock_guard<std::mutex> guard(SettingsCS);
    return ListCacheFile;
  }

  struct TReply {
    std::string Body;     // the bytes as they arrived
    std::string Charset;  // of the Content-Type, lower-cased; "" when it names none
    std::string ETag;
    std::string LastModified;
    bool NotModified = false;  // "304 Not Modified": Body and the rest are the kept reply's
  };

  // On the request thread. Raises ERVError with the message for aOnFail (ERVServerBusy for a
  // failure that may pass later). aKept: the reply kept from before, whose validators are sent.
  TReply Request2(const std::string& aBase, const std::string& aResource, const TKeptReply* aKept = nullptr,
                  bool aCompressed = false) {
    TListBody body;
    TRVHttpResponse response;
    {
      std::lock_guard<std::mutex> guard(RestCS);
      if (!Request) Request = std::make_unique<TRVHttpClient>(ClientName, CaBundle);
      TRVHttpRequest request;
      request.Url = RequestUrl(aBase, aResource);
      request.Headers = {"Accept: application/json", "Accept-Charset: UTF-8",
                         "Content-Type: application/x-www-form-urlencoded"};
      if (aCompressed)
        request.AcceptCompressed = true;
      else
        request.Headers.push_back("Accept-Encoding: identity");
      if (aKept && !aKept->ETag.empty()) request.Headers.push_back("If-None-Match: " + aKept->ETag);
      if (aKept && !aKept->LastModified.empty()) request.Headers.push_back("If-Modified-Since: " + aKept->LastModified);
      // HTTP/2 carries no reason phrase, and failure messages show the server's.
      request.Http11 = true;
      request.TimeLimit = std::chrono::milliseconds(TimeLimitMs.load());
      try {
        Request->Get(request, response, [&body](const TRVHttpResponse&, const char* aData, size_t aSize) {
          return CollectBody(body, aData, aSize);
        });
      } catch (const ERVError&) {
        if (body.TooLarge) throw ERVError("The file list is larger than 16 MiB");
        throw;
      }
    }
    const long status = response.Status;
    const std::string& statusLine = response.StatusLine;
    std::string charset = CharsetOf(response.ContentType);
    if (status == 304 && aKept) {
      TReply kept{aKept->Body, aKept->Charset, aKept->ETag, aKept->LastModified, true};
      return kept;
    }
    std::string message;
    if (status >= 500) {
      message = statusLine.empty() ? "HTTP status " + std::to_string(status) : statusLine;
    } else if (status != 200) {
      char text[512];
      std::snprintf(text, sizeof text, "Bad reply code %ld - %s", status, ReasonPhrase(statusLine).c_str());
      message = text;
    }
    if (RVHttp::IsBusyStatus(status))
      throw ERVServerBusy(message, response.RetryAfter);
    if (!message.empty()) throw ERVError(message);
    return {std::move(body.Text), std::move(charset), response.ETag, response.LastModified, false};
  }
};

TRVServerAPI::TRVServerAPI(std::string aServerAddress, std::string aClientName, std::string aCaBundle)
    : fShared(std::make_shared<TShared>()) {
  fShared->ServerAddress = std::move(aServerAddress);
  fShared->Bases = SplitAddresses(fShared->ServerAddress);
  for (size_t i = 0; i < fShared->Bases.size(); ++i) fShared->Order.push_back(i);
  fShared->ClientName = std::move(aClientName);
  fShared->CaBundle = std::move(aCaBundle);
}

TRVServerAPI::~TRVServerAPI() = default;

void TRVServerAPI::SetBusyPolicy(TRVBusyPolicy aPolicy) {
  std::lock_guard<std::mutex> guard(fShared->SettingsCS);
  fShared->Policy = WithDefaults(std::move(aPolicy));
}

void TRVServerAPI::SetDefaultBusyPolicy(TRVBusyPolicy aPolicy) {
  std::lock_guard<std::mutex> guard(gDefaultPolicyLock);
  DefaultPolicy() = WithDefaults(std::move(aPolicy));
}

TRVBusyPolicy TRVServerAPI::DefaultBusyPolicy() {
  std::lock_guard<std::mutex> guard(gDefaultPolicyLock);
  return DefaultPolicy();
}

void TRVServerAPI::SetListCacheFile(std::string aPath) {
  std::lock_guard<std::mutex> guard(fShared->SettingsCS);
  fShared->ListCacheFile = std::move(aPath);
}

std::string TRVServerAPI::WaitLine(std::chrono::seconds aLeft) {
  return "The update server is busy; trying again in " + std::to_string(aLeft.count()) + " s";
}

bool TRVServerAPI::IsWaitLine(const std::string& aText) {
  return aText.rfind("The update server is busy; trying again in ", 0) == 0;
}

const std::string& TRVServerAPI::ServerAddress() const { return fShared->ServerAddress; }
const std::string& TRVServerAPI::ClientName() const { return fShared->ClientName; }


void TRVServerAPI::FileListGet(TRVTextProc aOnDone, TRVTextProc aOnFail) {
  FileListGet(
      [aOnDone = std::move(aOnDone)](std::string&& aBody) -> TRVProc {
        return [aOnDone, body = std::move(aBody)] { aOnDone(body); };
      },
      std::move(aOnFail));
}

namespace {

// Asks each base in turn with aAsk until one gives a list that its reader takes. A refused list's
// verdict is kept: when no base gives one, the first refusal is what the reader says. A round in
// which a base was busy is tried again after a wait, as long as the waits last.
TRVProc FirstPassingList(const std::vector<std::string>& aBases, TBusyWaits& aWaits, const TRVTextProc& aOnWait,
                         const std::function<TRVProc(const std::string&)>& aAsk) {
  for (;;) {
    std::vector<std::string> failures;
    TRVProc verdict;
    bool busy = false;
    std::optional<std::chrono::seconds> retryAfter;
    for (const std::string& base : aBases) {
      try {
        return aAsk(base);
      } catch (ERVListRefused& e) {
        if (!verdict) verdict = std::move(e.Verdict);
        failures.push_back(e.what());
      } catch (const ERVServerBusy& e) {
        busy = true;
        KeepLonger(retryAfter, e, aWaits.Policy());
        failures.push_back(e.what());
      } catch (const std::exception& e) {
        failures.push_back(e.what());
      }
    }
    if (busy && aWaits.Wait(retryAfter, nullptr, aOnWait)) continue;
    if (verdict) return verdict;
    throw ERVError(JoinFailures(aBases, failures));
  }
}

// Queues the wait's lines to the main thread.
TRVTextProc QueuedLines(TRVTextProc aOnLine) {
  if (!aOnLine) return nullptr;
  return [aOnLine](const std::string& aLine) { RVMainThread::Queue([aOnLine, aLine] { aOnLine(aLine); }); };
}

}  // namespace

void TRVServerAPI::FileListGet(TRVReplyReader aOnReply, TRVTextProc aOnFail, TRVTextProc aOnWait) {
  RequestAsync("sm_files", std::move(aOnFail), [aOnReply = std::move(aOnReply), onWait = QueuedLines(std::move(aOnWait))](TShared& aShared) {
    const TRVBusyPolicy policy = aShared.BusyPolicy();
    TBusyWaits waits(policy, policy.CheckBudget);
    const std::string cacheFile = aShared.CacheFile();
    std::optional<TListCache> cache = TListCache::Read(cacheFile);
    return FirstPassingList(aShared.Bases, waits, onWait, [&](const std::string& aBase) {
      const TKeptReply* kept = cache && cache->Base == aBase ? &cache->Replies["sm_files"] : nullptr;
      TShared::TReply reply = aShared.Request2(aBase, "sm_files", kept, true);
      TRVProc run = aOnReply(DecodeBody(reply.Body, reply.Charset));
      if (!reply.NotModified)
        TListCache{aBase, {{"sm_files", {reply.ETag, reply.LastModified, reply.Charset, reply.Body}}}}.Write(cacheFile);
      return run;
    });
  });
}

void TRVServerAPI::SignedFileListGet(TRVSignedListReader aOnReply, TRVTextProc aOnFail, TRVTextProc aOnWait) {
  RequestAsync("sm_files", std::move(aOnFail), [aOnReply = std::move(aOnReply), onWait = QueuedLines(std::move(aOnWait))](TShared& aShared) {
    const TRVBusyPolicy policy = aShared.BusyPolicy();
    TBusyWaits waits(policy, policy.CheckBudget);
    const std::string cacheFile = aShared.CacheFile();
    std::optional<TListCache> cache = TListCache::Read(cacheFile);
    return FirstPassingList(aShared.Bases, waits, onWait, [&](const std::string& aBase) {
      // A refused pair is asked for once more, in full: a publish between the two requests pairs
      // a list with the other one's signature.
      for (int attempt = 0;; ++attempt) {
        const bool useKept = attempt == 0 && cache && cache->Base == aBase;
        TShared::TReply list = aShared.Request2(aBase, "sm_files", useKept ? &cache->Replies["sm_files"] : nullptr, true);
        TShared::TReply signature;
        try {
          signature = aShared.Request2(aBase, "sm_files.sig", useKept ? &cache->Replies["sm_files.sig"] : nullptr);
        } catch (const ERVServerBusy& e) {
          throw ERVServerBusy(std::string("The file list's signature is missing (") + e.what() + ")", e.RetryAfter);
        } catch (const std::exception& e) {
          throw ERVError(std::string("The file list's signature is missing (") + e.what() + ")");
        }
        TListCache fresh{aBase,
                         {{"sm_files", {list.ETag, list.LastModified, list.Charset, list.Body}},
                          {"sm_files.sig", {signature.ETag, signature.LastModified, signature.Charset, signature.Body}}}};
        TRVProc run;
        try {
          run = aOnReply(std::move(list.Body), std::move(signature.Body));
        } catch (const ERVListRefused&) {
          if (attempt == 0) continue;
          throw;
        }
        if (!list.NotModified || !signature.NotModified) fresh.Write(cacheFile);
        return run;
      }
    });
  });
}

const std::vector<std::string>& TRVServerAPI::ServerAddresses() const { return fShared->Bases; }

std::string TRVServerAPI::HostOf(const std::string& aUrl) {
  size_t start = aUrl.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const size_t end = aUrl.find_first_of("/?#", start);
  std::string host = aUrl.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t at = host.rfind('@');
  return at == std::string::npos ? host : host.substr(at + 1);
}

std::string TRVServerAPI::SwitchLine(const TSource& aFailed, const std::string& aReason, const TSource& aNext) {
  return "\"" + aFailed.Host + "\" failed (" + aReason + "); going on from \"" + aNext.Host + "\"";
}

std::vector<TRVServerAPI::TSource> TRVServerAPI::DownloadSources(const std::string& aListedUrl) const {
  const std::vector<std::string>& bases = fShared->Bases;
  std::vector<size_t> order;
  {
    std::lock_guard<std::mutex> guard(fShared->OrderCS);
    order = fShared->Order;
  }
  const std::string& primary = bases.front();
  std::vector<TSource> sources;
  if (aListedUrl.compare(0, primary.size(), primary) != 0) {
    sources.push_back({aListedUrl, HostOf(aListedUrl), 0});
    return sources;
  }
  for (size_t base : order)
    sources.push_back({bases[base] + aListedUrl.substr(primary.size()), HostOf(bases[base]), base});
  return sources;
}

void TRVServerAPI::SourceFailed(const TSource& aSource) {
  std::lock_guard<std::mutex> guard(fShared->OrderCS);
  std::vector<size_t>& order = fShared->Order;
  const auto it = std::find(order.begin(), order.end(), aSource.Base);
  if (it == order.end()) return;
  order.erase(it);
  order.push_back(aSource.Base);
}

void TRVServerAPI::RequestAsync(const std::string& aResource, TRVTextProc aOnFail,
                                std::function<TRVProc(TShared&)> aRequest) {
  // Every request gets a thread of its own that ends by itself; it holds the shared state, so
  // this object may go away while the request runs.
  std::thread([shared = fShared, aResource, aOnFail = std::move(aOnFail), aRequest = std::move(aRequest)] {
    RVThread::SetCurrentName("TRVMossgate.RequestAsync (" + aResource + ")");
    try {
      RVMainThread::Queue(aRequest(*shared));
    } catch (const std::exception& e) {
      RVMainThread::Queue([aOnFail, message = std::string(e.what())] { aOnFail(message); });
    } catch (...) {
      RVMainThread::Queue([aOnFail] { aOnFail("Unknown error"); });
    }
  }).detach();
}

void TRVServerAPI::SetFileListTimeLimit(std::chrono::milliseconds aLimit) { fShared->TimeLimitMs = aLimit.count(); }

void TRVServerAPI::SetMinDownloadRate(int64_t aBytesPerSecond, std::chrono::milliseconds aWindow) {
  fShared->MinRate = aBytesPerSecond;
  fShared->MinRateWindowMs = aWindow.count();
}

using json = nlohmann::json;

std::string TRVDownloadValidators::IfRange() const {
  if (!ETag.empty() && ETag.rfind("W/", 0) != 0) return ETag;
  return LastModified;
}

std::string TRVDownloadValidators::ToText() const {
  // A header that is no UTF-8 is kept with replacement characters: a resume then fails its If-Range
  // and starts afresh, which is safe.
  return json{{"url", Url}, {"size", Size}, {"etag", ETag}, {"last-modified", LastModified}, {"durable", Durable}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<TRVDownloadValidators> TRVDownloadValidators::FromText(const std::string& aText) {
  const json j = json::parse(aText, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto text = [&j](const char* aKey, std::string& aValue) {
    const auto it = j.find(aKey);
    if (it == j.end() || !it->is_string()) return false;
    aValue = it->get<std::string>();
    return true;
  };
  const auto number = [&j](const char* aKey, int64_t& aValue) {
    const auto it = j.find(aKey);
    if (it == j.end() || !it->is_number_integer()) return false;
    aValue = it->get<int64_t>();
    return aValue >= 0;
  };
  TRVDownloadValidators v;
  if (!text("url", v.Url) || !number("size", v.Size) || !text("etag", v.ETag) ||
      !text("last-modified", v.LastModified) || !number("durable", v.Durable) || v.Durable > v.Size)
    return std::nullopt;
  return v;
}

namespace {

// Bytes of a download between two flushes of the partial file with its validators: what a power
// cut can cost at most while the disk keeps up with the transfer.
constexpr int64_t kDurableStep = int64_t(32) << 20;
// Full buffers that may wait for the writer: the transfer goes on meanwhile and waits only when
// the writer falls this far behind (the flushes to the disk never hold it: they have a thread of
// their own). Two keep a download within 8 MiB of buffers.
constexpr size_t kWriteQueue = 2;

// The rate floor of one request: it counts the bytes that arrive and, once per window, compares
// them with what the floor asks for. Asked on the transport's thread whenever it checks for a stop.
class TRateFloor {
public:
  TRateFloor(int64_t aBytesPerSecond, std::chrono::milliseconds aWindow)
      : fBytesPerSecond(aBytesPerSecond), fWindow(aWindow), fStart(std::chrono::steady_clock::now()) {}
  void Add(size_t aBytes) { fReceived += static_cast<int64_t>(aBytes); }
  bool TooSlow() {
    if (fTooSlow || fBytesPerSecond <= 0 || fWindow.count() <= 0) return fTooSlow;
    const auto now = std::chrono::steady_clock::now();
    if (now - fStart < fWindow) return false;
    const double expected = static_cast<double>(fBytesPerSecond) * static_cast<double>(fWindow.count()) / 1000.0;
    if (static_cast<double>(fReceived - fMark) < expected) return fTooSlow = true;
    fStart = now;
    fMark = fReceived;
    return false;
  }
  bool Failed() const { return fTooSlow; }
  std::string Reason() const {
    char window[32];
    std::snprintf(window, sizeof window, "%g", static_cast<double>(fWindow.count()) / 1000.0);
    return "the server sent less than " + std::to_string(fBytesPerSecond) + " bytes per second for " + window + " s";
  }

private:
  int64_t fBytesPerSecond;
  std::chrono::milliseconds fWindow;
  std::chrono::steady_clock::time_point fStart;
  int64_t fReceived = 0;
  int64_t fMark = 0;
  bool fTooSlow = false;
};

// Runs aWrite on full buffers in their order on a thread of its own, so that the transfer's own
// thread only fills buffers: the file's writes, the SHA-256 and the flushes to the disk never hold
// the connection unless kWriteQueue buffers wait. The first failure of aWrite stops the writing
// and is raised by the next Hand or Drain.
class TBufferWriter {
public:
  explicit TBufferWriter(std::function<void(const std::vector<uint8_t>&)> aWrite) : fWrite(std::move(aWrite)) {}
  ~TBufferWriter() {
    {
      std::lock_guard<std::mutex> guard(fLock);
      fEnd = true;
    }
    fChanged.notify_all();
    if (fThread.joinable()) fThread.join();
  }
  TBufferWriter(const TBufferWriter&) = delete;
  TBufferWriter& operator=(const TBufferWriter&) = delete;

  // Takes aBuffer's bytes to write and leaves it empty, with its capacity, for the next ones.
  void Hand(std::vector<uint8_t>& aBuffer) {
    std::unique_lock<std::mutex> lock(fLock);
    fChanged.wait(lock, [&] { return fQueue.size() < kWriteQueue || fError; });
    if (fError) std::rethrow_exception(fError);
    std::vector<uint8_t> next;
    if (!fFree.empty()) {
      next = std::move(fFree.back());
      fFree.pop_back();
    } else {
      next.reserve(aBuffer.capacity());
    }
    fQueue.push_back(std::move(aBuffer));
    aBuffer = std::move(next);
    if (!fThread.joinable())
      fThread = std::thread([this] {
        RVThread::SetCurrentName("download writer");
        Run();
      });
    lock.unlock();
    fChanged.notify_all();
  }
  // Waits until every buffer handed is written (or the writing failed).
  void Drain() {
    std::unique_lock<std::mutex> lock(fLock);
    fChanged.wait(lock, [&] { return (fQueue.empty() && !fBusy) || fError; });
    if (fError) std::rethrow_exception(fError);
  }

private:
  void Run() {
    std::unique_lock<std::mutex> lock(fLock);
    for (;;) {
      fChanged.wait(lock, [&] { return !fQueue.empty() || fEnd; });
      if (fQueue.empty()) return;
      std::vector<uint8_t> buffer = std::move(fQueue.front());
      fQueue.pop_front();
      fBusy = true;
      lock.unlock();
      std::exception_ptr error;
      try {
        fWrite(buffer);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      fBusy = false;
      buffer.clear();
      fFree.push_back(std::move(buffer));
      if (error) {
        fError = error;
        fQueue.clear();
      }
      fChanged.notify_all();
    }
  }

  std::function<void(const std::vector<uint8_t>&)> fWrite;
  std::mutex fLock;
  std::condition_variable fChanged;
  std::deque<std::vector<uint8_t>> fQueue;
  std::vector<std::vector<uint8_t>> fFree;
  bool fBusy = false;
  bool fEnd = false;
  std::exception_ptr fError;
  std::thread fThread;
};

// Runs aStep on a thread of its own whenever asked, once at a time, so that the writes never wait
// for the disk: while one flush waits for the disk, the writes go on, and the next flush covers
// them. The first failure of aStep is raised by the next Ask or by Finish.
class TBackgroundStep {
public:
  explicit TBackgroundStep(std::function<void()> aStep) : fStep(std::move(aStep)) {}
  ~TBackgroundStep() { Stop(); }
  TBackgroundStep(const TBackgroundStep&) = delete;
  TBackgroundStep& operator=(const TBackgroundStep&) = delete;

  void Ask() {
    std::lock_guard<std::mutex> guard(fLock);
    if (fError) std::rethrow_exception(fError);
    if (fEnd) return;  // finished: the caller flushes by itself
    fAsked = true;
    if (!fThread.joinable())
      fThread = std::thread([this] {
        RVThread::SetCurrentName("download flush");
        Run();
      });
    fChanged.notify_all();
  }
  // Waits for the step in progress (one asked and not begun is dropped) and raises its failure;
  // later asks do nothing.
  void Finish() {
    Stop();
    if (fError) std::rethrow_exception(fError);
  }

private:
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(fLock);
      fEnd = true;
    }
    fChanged.notify_all();
    if (fThread.joinable()) fThread.join();
  }
  void Run() {
    std::unique_lock<std::mutex> lock(fLock);
    for (;;) {
      fChanged.wait(lock, [&] { return fAsked || fEnd; });
      if (fEnd || fError) return;
      fAsked = false;
      lock.unlock();
      try {
        fStep();
      } catch (...) {
        lock.lock();
        fError = std::current_exception();
        return;
      }
      lock.lock();
    }
  }

  std::function<void()> fStep;
  std::mutex fLock;
  std::condition_variable fChanged;
  bool fAsked = false;
  bool fEnd = false;
  std::exception_ptr fError;
  std::thread fThread;
};

// One download: the reply's headers, the file the body goes to, and the checks on both.
struct TDownload {
  std::string Partial;
  std::string ValidatorsFile;
  std::string Url;
  int64_t Size = 0;
  int64_t Offset = 0;  // bytes already in the partial file when the request was made
  const TRVDownloadProgress* OnProgress = nullptr;
  const std::atomic<bool>* Abort = nullptr;

  // The body.
  std::unique_ptr<TRVFileStream> File;
  // Bytes in the file, Offset included once the body has begun (the writer's; the flusher reads it).
  std::atomic<int64_t> Written{0};
  int64_t FlushAsked = 0;  // Written when the flusher was last asked (the writer's)
  int64_t Handed = 0;   // bytes handed to the writer, Offset included
  std::vector<uint8_t> Buffer;
  TRVSha256 Hash;
  // The validators that the partial file is kept with (none: it cannot be resumed).
  std::optional<TRVDownloadValidators> Validators;
  bool Started = false;
  bool DiscardPartial = false;  // what arrived must not be resumed from
  std::exception_ptr Error;

  std::chrono::steady_clock::time_point LastProgress = std::chrono::steady_clock::now();

  bool Aborted() const { return Abort && Abort->load(); }
  // Bytes received count, whether they are in the file yet or still in the buffer.
  void Progress() {
    LastProgress = std::chrono::steady_clock::now();
    if (*OnProgress) (*OnProgress)(Handed + static_cast<int64_t>(Buffer.size()));
  }

  // Decides at the first byte of the body whether it continues the partial file or replaces it.
  void Begin(const TRVHttpResponse& aResponse) {
    Started = true;
    const long status = aResponse.Status;
    const std::string& ContentRange = aResponse.ContentRange;
    if (status == 206 && Offset > 0) {
      if (ContentRange.rfind("bytes " + std::to_string(Offset) + "-", 0) != 0) {
        DiscardPartial = true;
        throw ERVError("the server resumed the download at another position (" + ContentRange + ")");
      }
      File = std::make_unique<TRVFileStream>(Partial, TRVFileMode::fmOpenWrite);
      File->Seek(Offset);
      Written = Handed = Offset;
      FlushAsked = Offset;
      return;
    }
    if (status != 200) throw ERVError("unexpected reply code " + std::to_string(status));
    // The whole file: what an earlier attempt fetched is of no use. The partial file is emptied
    // before the new validators are kept, so that they never describe older bytes.
    Offset = 0;
    Written = Handed = FlushAsked = 0;
    Hash.HexDigest();
    File = std::make_unique<TRVFileStream>(Partial, TRVFileMode::fmCreate);
    Validators = TRVDownloadValidators{Url, Size, aResponse.ETag, aResponse.LastModified, 0};
    if (Validators->IfRange().empty()) {
      Validators.reset();
      RVFiles::DeleteFile(ValidatorsFile);
    } else {
      RVFiles::WriteFileDurably(ValidatorsFile, Validators->ToText());
    }
  }

  // Flushes the partial file to the disk, then records in its validators that its bytes so far
  // are there: a resume after a power cut starts after those bytes, never after lost ones. On the
  // flusher's thread while the body arrives (the writes go on meanwhile: only the bytes written
  // before the flush began are recorded), on the caller's once the flusher has finished.
  void MakeDurable() {
    const int64_t written = Written;
    File->Flush();
    if (!Validators || Validators->Durable == written) return;
    Validators->Durable = written;
    RVFiles::WriteFileDurably(ValidatorsFile, Validators->ToText());
  }

  // Into the file and the hash: on the writer's thread, or on the caller's once the writer is
  // drained.
  void WriteOut(const std::vector<uint8_t>& aBytes) {
    File->Write(aBytes.data(), aBytes.size());
    Hash.Update(aBytes.data(), aBytes.size());
    Written += static_cast<int64_t>(aBytes.size());
    if (Validators && Written - FlushAsked >= kDurableStep) {
      FlushAsked = Written;
      if (!Flusher) Flusher = std::make_unique<TBackgroundStep>([this] { MakeDurable(); });
      Flusher->Ask();
    }
  }

  // A full buffer goes to the writer.
  void Hand() {
    if (!Writer) Writer = std::make_unique<TBufferWriter>([this](const std::vector<uint8_t>& aBytes) { WriteOut(aBytes); });
    Handed += static_cast<int64_t>(Buffer.size());
    Writer->Hand(Buffer);
    Progress();
  }

  // The end of the body: everything that arrived is in the file, and no flush runs any more.
  void Flush() {
    if (Writer) Writer->Drain();
    if (Flusher) Flusher->Finish();
    if (Buffer.empty()) return;
    Handed += static_cast<int64_t>(Buffer.size());
    WriteOut(Buffer);
    Buffer.clear();
    Progress();
  }

  void Add(const TRVHttpResponse& aResponse, const char* aData, size_t aSize) {
    if (!Started) Begin(aResponse);
    if (Handed + static_cast<int64_t>(Buffer.size() + aSize) > Size) {
      DiscardPartial = true;
      throw ERVError("the server sent more than the listed " + std::to_string(Size) + " bytes");
    }
    size_t done = 0;
    while (done < aSize) {
      const size_t piece = std::min(aSize - done, kReadBufferSize - Buffer.size());
      const auto* bytes = reinterpret_cast<const uint8_t*>(aData) + done;  // copied as a block
      Buffer.insert(Buffer.end(), bytes, bytes + piece);
      done += piece;
      if (Buffer.size() == kReadBufferSize) Hand();
    }
    if (!Buffer.empty() && std::chrono::steady_clock::now() - LastProgress >= kProgressInterval) Progress();
  }

  // Last: they end before the file that they write to, the writer first (it asks the flusher).
  std::unique_ptr<TBackgroundStep> Flusher;
  std::unique_ptr<TBufferWriter> Writer;
};

std::optional<TRVDownloadValidators> ReadValidators(const std::string& aPath) {
  if (!RVFiles::FileExists(aPath)) return std::nullopt;
  try {
    return TRVDownloadValidators::FromText(RVFiles::ReadAllBytes(aPath));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The SHA-256 of a file's first aCount bytes, fed into aHash.
void HashFileHead(const std::string& aPath, int64_t aCount, TRVSha256& aHash) {
  TRVFileStream file(aPath, TRVFileMode::fmOpenRead);
  std::vector<uint8_t> buffer(1 << 20);
  while (aCount > 0) {
    const size_t n = file.Read(buffer.data(), static_cast<size_t>(std::min<int64_t>(aCount, buffer.size())));
    if (n == 0) throw ERVError("Cannot read file \"" + aPath + "\". It is shorter than expected");
    aHash.Update(buffer.data(), n);
    aCount -= static_cast<int64_t>(n);
  }
}

}  // namespace

TRVDownloadResult TRVServerAPI::FileGet(const std::string& aUrl, const std::string& aFilename, int64_t aSize,
                                        const TRVDownloadProgress& aOnProgress, const std::atomic<bool>* aAbort,
                                        const std::string& aFrom) {
  RV_ASSERT(aSize >= 1);
  TRVDownloadResult result;
  result.Size = aSize;
  // Finished earlier (by a run that ended before using it).
  if (RVFiles::FileExists(aFilename)) {
    if (RVFiles::FileSize(aFilename) == aSize) {
      result.Sha256 = RVCrypto::FileSha256Hex(aFilename);
      result.ResumedFrom = aSize;
      if (aOnProgress) aOnProgress(aSize);
      return result;
    }
    RVFiles::DeleteFile(aFilename);
  }

  TDownload download;
  download.Partial = aFilename + ".part";
  download.ValidatorsFile = download.Partial + ".validators";
  download.Url = aUrl;
  download.Size = aSize;
  download.OnProgress = &aOnProgress;
  download.Abort = aAbort;

  // A partial file continues only the same download of the same file, as its validators say, and
  // after the bytes that they say reached the disk (a power cut may have left more, not whole).
  const std::optional<TRVDownloadValidators> kept = ReadValidators(download.ValidatorsFile);
  const int64_t partialSize = RVFiles::FileExists(download.Partial) ? RVFiles::FileSize(download.Partial) : -1;
  std::string ifRange;
  if (kept && kept->Url == aUrl && kept->Size == aSize && !kept->IfRange().empty() && kept->Durable > 0 &&
      partialSize >= kept->Durable && partialSize <= aSize) {
    download.Offset = kept->Durable;
    download.Validators = kept;
    ifRange = kept->IfRange();
  } else {
    RVFiles::DeleteFile(download.Partial);
    RVFiles::DeleteFile(download.ValidatorsFile);
  }

  if (download.Offset < aSize) {
    if (download.Offset > 0) HashFileHead(download.Partial, download.Offset, download.Hash);
    download.Buffer.reserve(kReadBufferSize);
    TRVHttpRequest request;
    request.Url = aFrom.empty() ? aUrl : aFrom;
    request.RangeFrom = download.Offset;
    request.IfRange = ifRange;
    // An error status is a failed download, not an archive.
    request.FailOnErrorStatus = true;
    TRateFloor floor(fShared->MinRate, std::chrono::milliseconds(fShared->MinRateWindowMs.load()));
    request.Stopped = [&download, &floor] { return download.Aborted() || floor.TooSlow(); };
    TRVHttpResponse response;
    std::exception_ptr transportError;
    if (aOnProgress) aOnProgress(download.Offset);
    try {
      TRVHttpClient(fShared->ClientName, fShared->CaBundle)
          .Get(request, response, [&download, &floor](const TRVHttpResponse& aResponse, const char* aData, size_t aSize) {
            floor.Add(aSize);
            try {
              download.Add(aResponse, aData, aSize);
            } catch (...) {
              download.Error = std::current_exception();
              return false;
            }
            return true;
          });
    } catch (...) {
      transportError = std::current_exception();
    }
    const long status = response.Status;
    // What arrived goes to the file, so that the next attempt continues after it.
    std::exception_ptr flushError;
    try {
      if (download.File) {
        download.Flush();
        // A finished file stays until it is used, an unfinished one until it is resumed: both on
        // the disk. One to be discarded need not be.
        if (download.DiscardPartial)
          download.File->FlushBuffer();
        else if (download.Written == aSize)
          download.File->Flush();
        else
          download.MakeDurable();
        download.File.reset();
      }
    } catch (...) {
      flushError = std::current_exception();
    }
    const auto discard = [&] {
      download.File.reset();
      RVFiles::DeleteFile(download.Partial);
      RVFiles::DeleteFile(download.ValidatorsFile);
    };
    // Bytes without validators can never be resumed: they go at once.
    if (!RVFiles::FileExists(download.ValidatorsFile)) download.DiscardPartial = true;
    if (download.Error) {
      if (download.DiscardPartial) discard();
      std::rethrow_exception(download.Error);
    }
    if (flushError) std::rethrow_exception(flushError);
    if (download.Written != aSize && download.DiscardPartial) discard();
    if (download.Aborted()) throw ERVError("the download was stopped");
    if (floor.Failed()) throw ERVServerBusy(floor.Reason());
    // A range beyond the file: the partial file belongs to another version of it.
    if (status == 416) discard();
    if (transportError) std::rethrow_exception(transportError);
    if (!download.Started) throw ERVServerBusy("the server sent no data");
    if (download.Written != aSize)
      throw ERVServerBusy("the download ended after " + std::to_string(download.Written) + " of " +
                          std::to_string(aSize) + " bytes");
    result.ResumedFrom = download.Offset;
  } else {
    HashFileHead(download.Partial, aSize, download.Hash);
    result.ResumedFrom = aSize;
    if (aOnProgress) aOnProgress(aSize);
  }
  result.Sha256 = download.Hash.HexDigest();
  if (!RVFiles::RenameFile(download.Partial, aFilename))
    throw ERVError("Cannot create file \"" + aFilename + "\". The download could not be renamed");
  RVFiles::DeleteFile(download.ValidatorsFile);
  return result;
}

// ---- ranges of a file (the repair) ----

TRVServerAPI::TRangeSession::TRangeSession() = default;
TRVServerAPI::TRangeSession::~TRangeSession() = default;

namespace {
// Raised by an attempt that must not be made again on any source: Error is what the caller gets.
struct TFinalFailure {
  std::exception_ptr Error;
};
}  // namespace

void TRVServerAPI::WithSources(const std::string& aListedUrl, const std::atomic<bool>* aAbort,
                               const TRVTextProc& aOnLine, const std::function<void(const TSource&)>& aAttempt) {
  const TRVBusyPolicy policy = fShared->BusyPolicy();
  TBusyWaits waits(policy, policy.DownloadBudget);
  for (bool firstRound = true;; firstRound = false) {
    const std::vector<TSource> sources = DownloadSources(aListedUrl);
    bool busy = false;
    std::optional<std::chrono::seconds> retryAfter;
    for (size_t i = 0; i < sources.size(); ++i) {
      try {
        aAttempt(sources[i]);
        return;
      } catch (const TFinalFailure& e) {
        SourceFailed(sources[i]);
        std::rethrow_exception(e.Error);
      } catch (const std::exception& e) {
        if (aAbort && aAbort->load()) throw;
        SourceFailed(sources[i]);
        if (const auto* serverBusy = dynamic_cast<const ERVServerBusy*>(&e)) {
          busy = true;
          KeepLonger(retryAfter, *serverBusy, policy);
        }
        if (i + 1 < sources.size()) {
          if (firstRound && aOnLine) aOnLine(SwitchLine(sources[i], e.what(), sources[i + 1]));
          continue;
        }
        if (!busy || !waits.Wait(retryAfter, aAbort, aOnLine)) throw;
      }
    }
  }
}

TRVServerAPI::TRangeResult TRVServerAPI::FileGetRange(const std::string& aUrl, int64_t aOffset, int64_t aCount,
                                                      int64_t aFileSize, const TByteSink& aSink,
                                                      const std::atomic<bool>* aAbort, TRangeSession* aSession,
                                                      const TRVTextProc& aOnWait) {
  std::vector<std::string> switches;
  TRangeResult result;
  WithSources(
      aUrl, aAbort,
      [&](const std::string& aLine) {
        if (IsWaitLine(aLine)) {
          if (aOnWait) aOnWait(aLine);
        } else {
          switches.push_back(aLine);
        }
      },
      [&](const TSource& aSource) {
        // Once bytes reached the sink, the part cannot be taken up elsewhere: the caller retries it.
        bool reached = false;
        try {
          result = FileGetRangeFrom(
              aSource.Url, aOffset, aCount, aFileSize,
              [&](const void* aData, size_t aBytes) {
                reached = true;
                aSink(aData, aBytes);
              },
              aAbort, aSession);
        } catch (...) {
          if (reached) throw TFinalFailure{std::current_exception()};
          throw;
        }
      });
  result.Switches = std::move(switches);
  return result;
}

TRVServerAPI::TRangeResult TRVServerAPI::FileGetRangeFrom(const std::string& aUrl, int64_t aOffset, int64_t aCount,
                                                          int64_t aFileSize, const TByteSink& aSink,
                                                          const std::atomic<bool>* aAbort, TRangeSession* aSession) {
  RV_ASSERT(aOffset >= 0 && aCount >= 1 && aOffset + aCount <= aFileSize);
  const std::string expected = "bytes " + std::to_string(aOffset) + "-" + std::to_string(aOffset + aCount - 1) + "/" +
                               std::to_string(aFileSize);
  TRVHttpRequest request;
  request.Url = aUrl;
  request.RangeFrom = aOffset;
  request.RangeTo = aOffset + aCount - 1;
  request.FailOnErrorStatus = true;
  TRateFloor floor(fShared->MinRate, std::chrono::milliseconds(fShared->MinRateWindowMs.load()));
  request.Stopped = [aAbort, &floor] { return (aAbort && aAbort->load()) || floor.TooSlow(); };
  TRVHttpResponse response;
  int64_t received = 0;
  bool wholeFile = false;  // the server answered 200: it does not serve ranges
  std::exception_ptr sinkError;
  std::exception_ptr transportError;
  std::unique_ptr<TRVHttpClient> ownClient;
  std::unique_ptr<TRVHttpClient>& client = aSession ? aSession->fClient : ownClient;
  if (!client) client = std::make_unique<TRVHttpClient>(fShared->ClientName, fShared->CaBundle);
  try {
    client->Get(request, response, [&](const TRVHttpResponse& aResponse, const char* aData, size_t aSize) {
      floor.Add(aSize);
      try {
        if (received == 0) {
          if (aResponse.Status == 200) {
            wholeFile = true;
            return false;
          }
          if (aResponse.Status != 206) throw ERVError("unexpected reply code " + std::to_string(aResponse.Status));
          if (aResponse.ContentRange != expected)
            throw ERVError("the server sent another range (" + aResponse.ContentRange + ")");
        }
        if (received + static_cast<int64_t>(aSize) > aCount)
          throw ERVError("the server sent more than the " + std::to_string(aCount) + " bytes asked for");
        aSink(aData, aSize);
        received += static_cast<int64_t>(aSize);
      } catch (...) {
        sinkError = std::current_exception();
        return false;
      }
      return true;
    });
  } catch (...) {
    transportError = std::current_exception();
  }
  TRangeResult result;
  if (wholeFile) return result;
  if (sinkError) std::rethrow_exception(sinkError);
  if (aAbort && aAbort->load()) throw ERVError("the download was stopped");
  if (floor.Failed()) throw ERVServerBusy(floor.Reason());
  if (transportError) std::rethrow_exception(transportError);
  if (received != aCount)
    throw ERVServerBusy("the range ended after " + std::to_string(received) + " of " + std::to_string(aCount) +
                        " bytes");
  result.Served = true;
  result.Validator = !response.ETag.empty() && response.ETag.rfind("W/", 0) != 0 ? response.ETag : response.LastModified;
  return result;
}
