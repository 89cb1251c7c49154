// The HTTPS transport over libcurl (Linux). libcurl is loaded at the first request, not at the
// program's start: its dependencies cost a tool run that never goes on line more than its work.
#include "RV_Http.h"

#include <curl/curl.h>

#include <exception>
#include <mutex>
#include <string_view>

#include "RV_Assert.h"
#include "RV_Library.h"
#include "RV_Text.h"

namespace {

// The few functions of libcurl that the transport calls, from the library loaded at run time.
struct TCurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

TCurlApi LoadCurl() {
  const RVLibrary::TSystemLibrary library = RVLibrary::LoadSystemLibrary(kCurlLibrary, "the HTTPS library");
  TCurlApi api;
  RVLibrary::Link(library, api.global_init, "curl_global_init");
  RVLibrary::Link(library, api.easy_init, "curl_easy_init");
  RVLibrary::Link(library, api.easy_cleanup, "curl_easy_cleanup");
  RVLibrary::Link(library, api.easy_reset, "curl_easy_reset");
  RVLibrary::Link(library, api.easy_setopt, "curl_easy_setopt");
  RVLibrary::Link(library, api.easy_getinfo, "curl_easy_getinfo");
  RVLibrary::Link(library, api.easy_perform, "curl_easy_perform");
  RVLibrary::Link(library, api.easy_strerror, "curl_easy_strerror");
  RVLibrary::Link(library, api.slist_append, "curl_slist_append");
  RVLibrary::Link(library, api.slist_free_all, "curl_slist_free_all");
  return api;
}

// Loaded once; a failed load is tried again by the next request.
const TCurlApi& CurlApi() {
  static const TCurlApi api = LoadCurl();
  return api;
}

constexpr long kConnectTimeoutSeconds = 10;
// A reply that sends nothing for this long has timed out (the read time-out).
constexpr long kStallSeconds = 10;
// libcurl 7.x follows redirects without limit by default; a redirect loop must still end.
constexpr long kMaxRedirects = 20;
// The body arrives in pieces of up to this size: fewer calls of the sink for a large download.
constexpr long kReceiveBuffer = 512 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { CurlApi().global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlSlist {
  curl_slist* List = nullptr;
  ~TCurlSlist() { CurlApi().slist_free_all(List); }
  void Append(const char* aLine) {
    curl_slist* next = CurlApi().slist_append(List, aLine);
    if (!next) throw ERVError("Out of memory");
    List = next;
  }
};

// Options of every request.
void SetTransportOptions(CURL* aCurl, const std::string& aClientName, const std::string& aCaBundle,
                         char* aErrorBuffer) {
  CurlApi().easy_setopt(aCurl, CURLOPT_NOSIGNAL, 1L);
  CurlApi().easy_setopt(aCurl, CURLOPT_ERRORBUFFER, aErrorBuffer);
  CurlApi().easy_setopt(aCurl, CURLOPT_USERAGENT, aClientName.c_str());
  CurlApi().easy_setopt(aCurl, CURLOPT_FOLLOWLOCATION, 1L);
  CurlApi().easy_setopt(aCurl, CURLOPT_MAXREDIRS, kMaxRedirects);
  CurlApi().easy_setopt(aCurl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  CurlApi().easy_setopt(aCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  CurlApi().easy_setopt(aCurl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Only HTTPS, redirects included: addresses come from the server's file list, and what they
  // deliver is applied to the game and the launcher itself.
  CurlApi().easy_setopt(aCurl, CURLOPT_PROTOCOLS_STR, "https");
  CurlApi().easy_setopt(aCurl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  CurlApi().easy_setopt(aCurl, CURLOPT_SSL_VERIFYPEER, 1L);
  CurlApi().easy_setopt(aCurl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!aCaBundle.empty()) CurlApi().easy_setopt(aCurl, CURLOPT_CAINFO, aCaBundle.c_str());
}

std::string CurlErrorText(CURLcode aCode, const char* aErrorBuffer) {
  std::string text = RVText::Trim(aErrorBuffer);
  return text.empty() ? CurlApi().easy_strerror(aCode) : text;
}

std::string HeaderValue(std::string_view aLine, std::string_view aName) {
  if (aLine.size() <= aName.size() || aLine[aName.size()] != ':' ||
      !RVText::SameTextAscii(aLine.substr(0, aName.size()), aName))
    return std::string();
  return RVText::Trim(aLine.substr(aName.size() + 1));
}

// One running request: what the callbacks fill and call.
struct TTransfer {
  CURL* Curl = nullptr;
  const TRVHttpRequest* Request = nullptr;
  TRVHttpResponse* Response = nullptr;
  const TRVHttpSink* Sink = nullptr;
  std::exception_ptr SinkError;

  bool Stopped() const { return Request->Stopped && Request->Stopped(); }
};

// The reply's headers; a redirect starts them anew, so the last reply's count.
size_t CollectHeader(char* aData, size_t aSize, size_t aCount, void* aUser) {
  auto* transfer = static_cast<TTransfer*>(aUser);
  TRVHttpResponse& response = *transfer->Response;
  const size_t size = aSize * aCount;
  const std::string_view line(aData, size);
  if (line.starts_with("HTTP/")) {
    response.StatusLine = RVText::Trim(line);
    response.ETag.clear();
    response.LastModified.clear();
    response.ContentRange.clear();
    response.RetryAfter.clear();
  } else if (std::string value = HeaderValue(line, "ETag"); !value.empty()) {
    response.ETag = value;
  } else if (std::string value = HeaderValue(line, "Last-Modified"); !value.empty()) {
    response.LastModified = value;
  } else if (std::string value = HeaderValue(line, "Content-Range"); !value.empty()) {
    response.ContentRange = value;
  } else if (std::string value = HeaderValue(line, "Retry-After"); !value.empty()) {
    response.RetryAfter = value;
  }
  return size;
}

size_t DeliverBody(char* aData, size_t aSize, size_t aCount, void* aUser) {
  auto* transfer = static_cast<TTransfer*>(aUser);
  if (transfer->Stopped()) return 0;
  const size_t size = aSize * aCount;
  CurlApi().easy_getinfo(transfer->Curl, CURLINFO_RESPONSE_CODE, &transfer->Response->Status);
  try {
    return (*transfer->Sink)(*transfer->Response, aData, size) ? size : 0;
  } catch (...) {
    transfer->SinkError = std::current_exception();
    return 0;
  }
}

int CheckStop(void* aUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TTransfer*>(aUser)->Stopped() ? 1 : 0;
}

// Failures that may pass when the request is made again: no connection, a reset or cut one, a
// reply that could not be read, a time-out, a busy status.
bool IsBusyFailure(CURLcode aCode, long aStatus) {
  switch (aCode) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_SSL_CONNECT_ERROR:  // also a connection reset during the handshake
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    case CURLE_HTTP_RETURNED_ERROR:
      return RVHttp::IsBusyStatus(aStatus);
    default:
      return false;
  }
}

}  // namespace

struct TRVHttpClient::TImpl {
  std::string UserAgent;
  std::string CaBundle;
  CURL* Curl = nullptr;  // kept between requests, so connections are reused

  ~TImpl() {
    if (Curl) CurlApi().easy_cleanup(Curl);
  }
};

TRVHttpClient::TRVHttpClient(std::string aUserAgent, std::string aCaBundle) : fImpl(std::make_unique<TImpl>()) {
  fImpl->UserAgent = std::move(aUserAgent);
  fImpl->CaBundle = std::move(aCaBundle);
}

TRVHttpClient::~TRVHttpClient() = default;

void TRVHttpClient::Get(const TRVHttpRequest& aRequest, TRVHttpResponse& aResponse, const TRVHttpSink& aSink) {
  aResponse = TRVHttpResponse();
  GlobalInit();
  if (!fImpl->Curl) fImpl->Curl = CurlApi().easy_init();
  CURL* curl = fImpl->Curl;
  if (!curl) throw ERVError("Cannot create an HTTP request");
  // Nothing carries over from an earlier request.
  CurlApi().easy_reset(curl);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  SetTransportOptions(curl, fImpl->UserAgent, fImpl->CaBundle, errorBuffer);
  TCurlSlist headers;
  for (const std::string& line : aRequest.Headers) headers.Append(line.c_str());
  const std::string range =
      std::to_string(aRequest.RangeFrom) + "-" + (aRequest.RangeTo >= 0 ? std::to_string(aRequest.RangeTo) : "");
  if (aRequest.RangeFrom > 0 || aRequest.RangeTo >= 0) {
    CurlApi().easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (!aRequest.IfRange.empty()) headers.Append(("If-Range: " + aRequest.IfRange).c_str());
  }
  TTransfer transfer;
  transfer.Curl = curl;
  transfer.Request = &aRequest;
  transfer.Response = &aResponse;
  transfer.Sink = &aSink;
  CurlApi().easy_setopt(curl, CURLOPT_URL, aRequest.Url.c_str());
  CurlApi().easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  CurlApi().easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (aRequest.FailOnErrorStatus) CurlApi().easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  if (aRequest.Http11) CurlApi().easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  CurlApi().easy_setopt(curl, CURLOPT_HTTPHEADER, headers.List);
  CurlApi().easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  CurlApi().easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  CurlApi().easy_setopt(curl, CURLOPT_WRITEFUNCTION, DeliverBody);
  CurlApi().easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (aRequest.Stopped) {
    CurlApi().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CheckStop);
    CurlApi().easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    CurlApi().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  // gzip and deflate only, as WinHTTP: their window is 32 KiB, where brotli's and zstd's may take
  // megabytes beside the list.
  if (aRequest.AcceptCompressed) CurlApi().easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  if (aRequest.TimeLimit.count() > 0)
    CurlApi().easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(aRequest.TimeLimit.count()));
  const CURLcode code = CurlApi().easy_perform(curl);
  // The handle outlives this call: it must not point at this frame's buffers.
  CurlApi().easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  CurlApi().easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  CurlApi().easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  CurlApi().easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  CurlApi().easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  CurlApi().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &aResponse.Status);
  char* contentType = nullptr;
  CurlApi().easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
  if (contentType) aResponse.ContentType = contentType;
  if (transfer.SinkError) std::rethrow_exception(transfer.SinkError);
  if (code != CURLE_OK) {
    if (IsBusyFailure(code, aResponse.Status))
      throw ERVServerBusy(CurlErrorText(code, errorBuffer),
                          aResponse.RetryAfter);
    throw ERVError(CurlErrorText(code, errorBuffer));
  }
}
