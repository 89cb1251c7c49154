#include "RV_ServerAPI.h"

#include <curl/curl.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "RV_Assert.h"
#include "RV_MainThread.h"
#include "RV_Streams.h"
#include "RV_Text.h"
#include "RV_Thread.h"

namespace {

constexpr long kConnectTimeoutSeconds = 10;
// A reply that sends nothing for this long has timed out (the read time-out).
constexpr long kStallSeconds = 10;
constexpr size_t kReadBufferSize = 2 * 1024 * 1024;
// libcurl 7.x follows redirects without limit by default; a redirect loop must still end.
constexpr long kMaxRedirects = 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlSlist {
  curl_slist* List = nullptr;
  ~TCurlSlist() { curl_slist_free_all(List); }
  void Append(const char* aLine) {
    curl_slist* next = curl_slist_append(List, aLine);
    if (!next) throw ERVError("Out of memory");
    List = next;
  }
};

// Options shared by the file list request and the downloads.
void SetTransportOptions(CURL* aCurl, const std::string& aClientName, const std::string& aCaBundle,
                         char* aErrorBuffer) {
  curl_easy_setopt(aCurl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(aCurl, CURLOPT_ERRORBUFFER, aErrorBuffer);
  curl_easy_setopt(aCurl, CURLOPT_USERAGENT, aClientName.c_str());
  curl_easy_setopt(aCurl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(aCurl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(aCurl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(aCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(aCurl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Only HTTPS, redirects included: addresses come from the server's file list, and what they
  // deliver is applied to the game and the launcher itself.
  curl_easy_setopt(aCurl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(aCurl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(aCurl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(aCurl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!aCaBundle.empty()) curl_easy_setopt(aCurl, CURLOPT_CAINFO, aCaBundle.c_str());
}

std::string CurlErrorText(CURLcode aCode, const char* aErrorBuffer) {
  std::string text = RVText::Trim(aErrorBuffer);
  return text.empty() ? curl_easy_strerror(aCode) : text;
}

// The reply's status line ("HTTP/1.1 404 Not Found"); after redirects the last one counts.
size_t CollectStatusLine(char* aData, size_t aSize, size_t aCount, void* aUser) {
  const size_t size = aSize * aCount;
  std::string_view line(aData, size);
  if (line.starts_with("HTTP/")) *static_cast<std::string*>(aUser) = RVText::Trim(line);
  return size;
}

size_t CollectBody(char* aData, size_t aSize, size_t aCount, void* aUser) {
  static_cast<std::string*>(aUser)->append(aData, aSize * aCount);
  return aSize * aCount;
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
std::string CharsetOf(const char* aContentType) {
  if (!aContentType) return std::string();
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

// The download's buffer: curl pushes small pieces, the stream gets pieces of up to 2 MiB with a
// progress call before each and one after the last.
struct TDownload {
  TRVStream* Stream = nullptr;
  const TRVProc* OnProgress = nullptr;
  const std::atomic<bool>* Abort = nullptr;
  std::vector<uint8_t> Buffer;
  std::exception_ptr Error;

  bool Aborted() const { return Abort && Abort->load(); }
  void Progress() const {
    if (*OnProgress) (*OnProgress)();
  }
  void Flush() {
    if (Buffer.empty()) return;
    Progress();
    Stream->Write(Buffer.data(), Buffer.size());
    Buffer.clear();
  }
};

size_t DownloadWrite(char* aData, size_t aSize, size_t aCount, void* aUser) {
  auto* download = static_cast<TDownload*>(aUser);
  const size_t size = aSize * aCount;
  if (download->Aborted()) return 0;
  try {
    size_t done = 0;
    while (done < size) {
      const size_t piece = std::min(size - done, kReadBufferSize - download->Buffer.size());
      download->Buffer.insert(download->Buffer.end(), aData + done, aData + done + piece);
      done += piece;
      if (download->Buffer.size() == kReadBufferSize) download->Flush();
    }
  } catch (...) {
    download->Error = std::current_exception();
    return 0;
  }
  return size;
}

int DownloadTransferInfo(void* aUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TDownload*>(aUser)->Aborted() ? 1 : 0;
}

}  // namespace

struct TRVServerAPI::TShared {
  std::string ServerAddress;
  std::string ClientName;
  std::string CaBundle;
  std::mutex RestCS;           // guards Request: requests reach the server one after another
  CURL* Request = nullptr;     // one handle for every file list request, so connections are reused

  ~TShared() {
    if (Request) curl_easy_cleanup(Request);
  }

  struct TReply {
    std::string Body;     // the bytes as they arrived
    std::string Charset;  // of the Content-Type, lower-cased; "" when it names none
  };

  // On the request thread. Raises ERVError with the message for aOnFail.
  TReply Request2(const std::string& aResource) {
    std::string statusLine;
    std::string body;
    long status = 0;
    std::string charset;
    {
      std::lock_guard<std::mutex> guard(RestCS);
      if (!Request) Request = curl_easy_init();
      if (!Request) throw ERVError("Cannot create an HTTP request");
      // Nothing carries over from an earlier request.
      curl_easy_reset(Request);
      char errorBuffer[CURL_ERROR_SIZE] = {};
      SetTransportOptions(Request, ClientName, CaBundle, errorBuffer);
      TCurlSlist headers;
      headers.Append("Accept: application/json");
      headers.Append("Accept-Charset: UTF-8");
      headers.Append("Accept-Encoding: identity");
      headers.Append("Content-Type: application/x-www-form-urlencoded");
      const std::string url = RequestUrl(ServerAddress, aResource);
      curl_easy_setopt(Request, CURLOPT_URL, url.c_str());
      curl_easy_setopt(Request, CURLOPT_HTTPGET, 1L);
      // HTTP/2 carries no reason phrase, and failure messages show the server's.
      curl_easy_setopt(Request, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(Request, CURLOPT_HTTPHEADER, headers.List);
      curl_easy_setopt(Request, CURLOPT_HEADERFUNCTION, CollectStatusLine);
      curl_easy_setopt(Request, CURLOPT_HEADERDATA, &statusLine);
      curl_easy_setopt(Request, CURLOPT_WRITEFUNCTION, CollectBody);
      curl_easy_setopt(Request, CURLOPT_WRITEDATA, &body);
      const CURLcode code = curl_easy_perform(Request);
      // The handle outlives this call: it must not point at this frame's buffers.
      curl_easy_setopt(Request, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(Request, CURLOPT_HTTPHEADER, nullptr);
      if (code != CURLE_OK) throw ERVError(CurlErrorText(code, errorBuffer));
      curl_easy_getinfo(Request, CURLINFO_RESPONSE_CODE, &status);
      char* contentType = nullptr;
      curl_easy_getinfo(Request, CURLINFO_CONTENT_TYPE, &contentType);
      charset = CharsetOf(contentType);
    }
    if (status >= 500) throw ERVError(statusLine.empty() ? "HTTP status " + std::to_string(status) : statusLine);
    if (status != 200) {
      char message[512];
      std::snprintf(message, sizeof message, "Bad reply code %ld - %s", status, ReasonPhrase(statusLine).c_str());
      throw ERVError(message);
    }
    return {std::move(body), std::move(charset)};
  }
};

TRVServerAPI::TRVServerAPI(std::string aServerAddress, std::string aClientName, std::string aCaBundle)
    : fShared(std::make_shared<TShared>()) {
  GlobalInit();
  fShared->ServerAddress = std::move(aServerAddress);
  fShared->ClientName = std::move(aClientName);
  fShared->CaBundle = std::move(aCaBundle);
}

TRVServerAPI::~TRVServerAPI() = default;

const std::string& TRVServerAPI::ServerAddress() const { return fShared->ServerAddress; }
const std::string& TRVServerAPI::ClientName() const { return fShared->ClientName; }

void TRVServerAPI::FileListGet(TRVTextProc aOnDone, TRVTextProc aOnFail) {
  RequestAsync("sm_files", std::move(aOnFail), [aOnDone = std::move(aOnDone)](TShared& aShared) {
    TShared::TReply reply = aShared.Request2("sm_files");
    return [aOnDone, text = DecodeBody(reply.Body, reply.Charset)] { aOnDone(text); };
  });
}

void TRVServerAPI::SignedFileListGet(TRVSignedListProc aOnDone, TRVTextProc aOnFail) {
  RequestAsync("sm_files", std::move(aOnFail), [aOnDone = std::move(aOnDone)](TShared& aShared) {
    TShared::TReply list = aShared.Request2("sm_files");
    std::string signature;
    try {
      signature = aShared.Request2("sm_files.sig").Body;
    } catch (const std::exception& e) {
      throw ERVError(std::string("The file list's signature is missing (") + e.what() + ")");
    }
    return [aOnDone, list = std::move(list.Body), signature = std::move(signature)] { aOnDone(list, signature); };
  });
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

void TRVServerAPI::FileGet(const std::string& aUrl, TRVStream& aStream, const TRVProc& aOnProgress,
                           const std::atomic<bool>* aAbort) {
  RV_ASSERT(aStream.Size() == 0);

  TDownload download;
  download.Stream = &aStream;
  download.OnProgress = &aOnProgress;
  download.Abort = aAbort;
  download.Buffer.reserve(kReadBufferSize);

  CURL* curl = curl_easy_init();
  if (curl) {
    char errorBuffer[CURL_ERROR_SIZE] = {};
    SetTransportOptions(curl, fShared->ClientName, fShared->CaBundle, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, aUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DownloadWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, DownloadTransferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &download);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // Failures are not reported: the stream holds what arrived and the caller judges it.
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }
  if (download.Error) std::rethrow_exception(download.Error);
  download.Flush();
  download.Progress();
}
