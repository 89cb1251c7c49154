// The HTTPS transport over WinHTTP (Windows).
//
// WinHTTP brings what players' machines already have: the system's certificate store (with its
// updates and a company's own roots) and the proxy settings of the user (fixed proxy, automatic
// detection, configuration script). Redirects are followed here, one by one, so that each new
// address is checked for HTTPS and counted, and so that each hop gets its own proxy. With a CA
// file of the build, a certificate that only WinHTTP's "unknown authority" check refuses is taken
// when the chain, built here against the system store plus that file's roots, ends in one of
// those roots and the SSL policy (host name, dates, usage) holds.
#include "RV_Http.h"

#include <windows.h>
#include <shlwapi.h>
#include <wincrypt.h>
#include <winhttp.h>
#undef DeleteFile
#undef CopyFile

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "RV_Assert.h"
#include "RV_Files.h"
#include "RV_Text.h"

namespace {

constexpr int kConnectTimeoutMs = 10 * 1000;
// A reply that sends nothing for this long has timed out (the read time-out).
constexpr int kStallMs = 10 * 1000;
// A redirect loop must end; the same count as on Linux.
constexpr int kMaxRedirects = 20;
constexpr DWORD kReadSize = 256 * 1024;

struct THandle {
  HINTERNET H = nullptr;
  THandle() = default;
  explicit THandle(HINTERNET aHandle) : H(aHandle) {}
  ~THandle() {
    if (H) WinHttpCloseHandle(H);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
};

// The reason of a failed WinHTTP call, in the words the program uses on every platform.
std::string ErrorText(DWORD aError, const std::wstring& aHost) {
  switch (aError) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Could not connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Connection error: the server closed the connection";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host: " + RVText::WideToUtf8(aHost);
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine passes on the socket's own error
      return "Operation timed out";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "The server's certificate was refused (WinHTTP error " + std::to_string(aError) + ")";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // Wine reports a refused certificate so as well.
      return "The secure connection failed: the server's certificate or the TLS handshake was refused (WinHTTP "
             "error " + std::to_string(aError) + ")";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "Bad URL";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Out of memory";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), aError, 0, reinterpret_cast<LPWSTR>(&text), 0,
                                 nullptr);
  std::string message = "WinHTTP error " + std::to_string(aError);
  if (n && text) {
    std::string detail = RVText::WideToUtf8(text);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' '))
      detail.pop_back();
    if (!detail.empty()) message += ": " + detail;
  }
  if (text) LocalFree(text);
  return message;
}

// Failures that may pass when the request is made again: no connection, a reset or cut one, a
// time-out, a reply that could not be read (12152, seen under load on a first request).
bool IsBusyError(DWORD aError) {
  return aError == ERROR_WINHTTP_CANNOT_CONNECT || aError == ERROR_WINHTTP_CONNECTION_ERROR ||
         aError == ERROR_WINHTTP_TIMEOUT || aError == WSAETIMEDOUT || aError == ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
}

[[noreturn]] void Raise(DWORD aError, const std::wstring& aHost) {
  if (IsBusyError(aError)) throw ERVServerBusy(ErrorText(aError, aHost));
  throw ERVError(ErrorText(aError, aHost));
}

[[noreturn]] void Fail(const std::wstring& aHost) { Raise(GetLastError(), aHost); }

// The scheme of an address, lower-cased; "" when it has none.
std::string SchemeOf(const std::string& aUrl) {
  const size_t end = aUrl.find("://");
  if (end == std::string::npos || end == 0) return std::string();
  std::string scheme = aUrl.substr(0, end);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::string();
  }
  return scheme;
}

struct TUrl {
  std::wstring Host;
  INTERNET_PORT Port = INTERNET_DEFAULT_HTTPS_PORT;
  std::wstring PathAndQuery;
};

// Only https:// addresses, redirects included.
TUrl CrackHttpsUrl(const std::string& aUrl) {
  const std::string scheme = SchemeOf(aUrl);
  if (scheme.empty()) throw ERVError("URL using bad/illegal format or missing URL");
  if (scheme != "https") throw ERVError("Protocol \"" + scheme + "\" not supported: only https:// addresses are used");
  const std::wstring url = RVText::Utf8ToWide(aUrl);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS ||
      parts.dwHostNameLength == 0)
    throw ERVError("URL using bad/illegal format or missing URL");
  TUrl result;
  result.Host.assign(parts.lpszHostName, parts.dwHostNameLength);
  result.Port = parts.nPort;
  if (parts.lpszUrlPath) result.PathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) result.PathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (result.PathAndQuery.empty()) result.PathAndQuery = L"/";
  return result;
}

// A Location value taken relative to the address that sent it.
std::string ResolveLocation(const std::string& aBase, const std::string& aLocation) {
  const std::wstring base = RVText::Utf8ToWide(aBase), location = RVText::Utf8ToWide(aLocation);
  std::vector<wchar_t> buffer(base.size() + location.size() + 64);
  DWORD size = static_cast<DWORD>(buffer.size());
  HRESULT result = UrlCombineW(base.c_str(), location.c_str(), buffer.data(), &size, URL_DONT_SIMPLIFY);
  if (result == E_POINTER) {
    buffer.resize(size + 1);
    size = static_cast<DWORD>(buffer.size());
    result = UrlCombineW(base.c_str(), location.c_str(), buffer.data(), &size, URL_DONT_SIMPLIFY);
  }
  if (FAILED(result)) throw ERVError("The server redirected to a bad address: " + aLocation);
  return RVText::WideToUtf8(std::wstring(buffer.data(), size));
}

std::wstring QueryText(HINTERNET aRequest, DWORD aInfo) {
  DWORD size = 0;
  WinHttpQueryHeaders(aRequest, aInfo, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::wstring();
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
  if (!WinHttpQueryHeaders(aRequest, aInfo, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::wstring();
  return std::wstring(buffer.data(), size / sizeof(wchar_t));
}

// Between two looks at the request's stop check and time limit while the proxy is looked up.
constexpr int kProxyLookupSliceMs = 100;

// Raises to give up a wait (a stop, the request's time limit); returns the milliseconds to wait
// before it is called again.
using TWaitSlice = std::function<int()>;

// WinHTTP's automatic proxy lookup for aUrl (a WPAD search, a configuration script's download and
// run). It takes as long as the network lets it and cannot be cancelled, so it runs on a thread of
// its own with a session of its own, and the request waits for it slice by slice (aWaitSlice). A
// lookup given up on ends by itself. True with aInfo's strings in aProxy and aBypass when it found
// a setting.
bool LookUpProxy(const std::wstring& aUrl, bool aAutoDetect, const std::wstring& aConfigUrl,
                 const TWaitSlice& aWaitSlice, DWORD& aAccessType, std::wstring& aProxy, std::wstring& aBypass) {
  struct TLookup {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    bool Found = false;
    DWORD AccessType = 0;
    std::wstring Proxy, Bypass;
  };
  const auto lookup = std::make_shared<TLookup>();
  std::thread([lookup, aUrl, aAutoDetect, aConfigUrl] {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!aConfigUrl.empty()) {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = aConfigUrl.c_str();
    }
    if (aAutoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    const THandle session(
        WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    WINHTTP_PROXY_INFO info{};
    const bool found = session.H && WinHttpGetProxyForUrl(session.H, aUrl.c_str(), &options, &info);
    {
      const std::lock_guard<std::mutex> lock(lookup->Lock);
      lookup->Found = found;
      if (found) {
        lookup->AccessType = info.dwAccessType;
        if (info.lpszProxy) lookup->Proxy = info.lpszProxy;
        if (info.lpszProxyBypass) lookup->Bypass = info.lpszProxyBypass;
      }
      lookup->Finished = true;
    }
    lookup->Done.notify_all();
    if (info.lpszProxy) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->Lock);
  while (!lookup->Finished) {
    lock.unlock();
    const int sliceMs = aWaitSlice();
    lock.lock();
    lookup->Done.wait_for(lock, std::chrono::milliseconds(sliceMs), [&] { return lookup->Finished; });
  }
  aAccessType = lookup->AccessType;
  aProxy = lookup->Proxy;
  aBypass = lookup->Bypass;
  return lookup->Found;
}

// The user's proxy settings, read once per client: a fixed proxy, automatic detection or a
// configuration script, as the system's own programs use them.
struct TProxySettings {
  bool AutoDetect = false;
  std::wstring ConfigUrl;
  std::wstring Proxy;
  std::wstring Bypass;

  static TProxySettings OfCurrentUser() {
    TProxySettings settings;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
      settings.AutoDetect = config.fAutoDetect;
      if (config.lpszAutoConfigUrl) settings.ConfigUrl = config.lpszAutoConfigUrl;
      if (config.lpszProxy) settings.Proxy = config.lpszProxy;
      if (config.lpszProxyBypass) settings.Bypass = config.lpszProxyBypass;
    } else {
      // No settings of a user (a service account, for one): detection, as the system does.
      settings.AutoDetect = true;
    }
    if (config.lpszAutoConfigUrl) GlobalFree(config.lpszAutoConfigUrl);
    if (config.lpszProxy) GlobalFree(config.lpszProxy);
    if (config.lpszProxyBypass) GlobalFree(config.lpszProxyBypass);
    return settings;
  }

  // Sets the proxy for aRequest to aUrl; without any, the connection is direct. The automatic
  // lookup waits under aWaitSlice (the request's stop check and time limit).
  void Apply(HINTERNET aRequest, const std::wstring& aUrl, const TWaitSlice& aWaitSlice) const {
    if (AutoDetect || !ConfigUrl.empty()) {
      WINHTTP_PROXY_INFO info{};
      std::wstring proxy, bypass;
      if (LookUpProxy(aUrl, AutoDetect, ConfigUrl, aWaitSlice, info.dwAccessType, proxy, bypass)) {
        info.lpszProxy = proxy.empty() ? nullptr : proxy.data();
        info.lpszProxyBypass = bypass.empty() ? nullptr : bypass.data();
        WinHttpSetOption(aRequest, WINHTTP_OPTION_PROXY, &info, sizeof info);
        return;
      }
      // No script found or none that answers: the fixed proxy, if any, else direct.
    }
    if (!Proxy.empty()) {
      WINHTTP_PROXY_INFO info{};
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = const_cast<LPWSTR>(Proxy.c_str());
      info.lpszProxyBypass = Bypass.empty() ? nullptr : const_cast<LPWSTR>(Bypass.c_str());
      WinHttpSetOption(aRequest, WINHTTP_OPTION_PROXY, &info, sizeof info);
    }
  }
};

// The certificates of a PEM file, in a memory store.
HCERTSTORE LoadPemRoots(const std::string& aPath) {
  const std::string failure = "Cannot read the CA file \"" + aPath + "\"";
  std::string pem;
  try {
    pem = RVFiles::ReadAllBytes(aPath);
  } catch (const std::exception& e) {
    throw ERVError(failure + ": " + e.what());
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!store) throw ERVError(failure);
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  int count = 0;
  for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS, nullptr))
      ++count;
  }
  if (count == 0) {
    CertCloseStore(store, 0);
    throw ERVError(failure + ": it holds no certificate");
  }
  return store;
}

bool StoreHolds(HCERTSTORE aStore, PCCERT_CONTEXT aCert) {
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(aStore, nullptr); c;
       c = CertEnumCertificatesInStore(aStore, c)) {
    if (c->cbCertEncoded == aCert->cbCertEncoded &&
        std::equal(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded, aCert->pbCertEncoded)) {
      CertFreeCertificateContext(c);
      return true;
    }
  }
  return false;
}

[[noreturn]] void RefuseCertificate(const std::string& aWhy) {
  throw ERVError("The server's certificate was refused: " + aWhy);
}

// The check that WinHTTP left out when told to accept an unknown authority: the server's chain,
// built against the system store and aRoots, must be without fault but for an untrusted root,
// that root must be one of aRoots, and the SSL policy must hold for aHost.
void VerifyServerCertificate(HINTERNET aRequest, HCERTSTORE aRoots, const std::wstring& aHost) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(aRequest, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
    RefuseCertificate("it could not be read");
  struct TCertFree {
    PCCERT_CONTEXT C;
    ~TCertFree() { CertFreeCertificateContext(C); }
  } certFree{cert};
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, aRoots, &para, 0, nullptr, &chain) || !chain)
    RefuseCertificate("its chain could not be built");
  struct TChainFree {
    PCCERT_CHAIN_CONTEXT C;
    ~TChainFree() { CertFreeCertificateChain(C); }
  } chainFree{chain};
  const DWORD errors = chain->TrustStatus.dwErrorStatus;
  bool ownRoot = false;
  if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    ownRoot = StoreHolds(aRoots, simple->rgpElement[simple->cElement - 1]->pCertContext);
  }
  if (errors & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT))
    RefuseCertificate("its chain is not valid (trust status 0x" + [&] {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(errors));
      return std::string(hex);
    }() + ")");
  if ((errors & CERT_TRUST_IS_UNTRUSTED_ROOT) && !ownRoot)
    RefuseCertificate("unable to get local issuer certificate (no trusted root)");
  HTTPSPolicyCallbackData ssl{};
  ssl.cbStruct = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
  std::wstring host = aHost;
  ssl.pwszServerName = host.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
    RefuseCertificate("its policy could not be checked");
  switch (static_cast<HRESULT>(status.dwError)) {
    case S_OK:
      return;
    case CERT_E_CN_NO_MATCH:
      RefuseCertificate("it is for another name than " + RVText::WideToUtf8(aHost));
    case CERT_E_EXPIRED:
      RefuseCertificate("it has expired or is not yet valid");
    case CERT_E_UNTRUSTEDROOT:
      RefuseCertificate("unable to get local issuer certificate (no trusted root)");
    default: {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(status.dwError));
      RefuseCertificate(std::string("the SSL policy failed (0x") + hex + ")");
    }
  }
}

// The check of the server's certificate against the CA file's roots, made when WinHTTP is about
// to send the request (the handshake is done, nothing has been sent): a server that fails it never
// sees the request. Closing the request handle there makes WinHttpSendRequest fail.
struct TCertificateCheck {
  HCERTSTORE Roots = nullptr;
  std::wstring Host;
  HINTERNET* Request = nullptr;  // nulled when the check closes it
  bool Passed = false;
  std::string Refusal;
};

void CALLBACK CheckBeforeSending(HINTERNET aRequest, DWORD_PTR aContext, DWORD aStatus, LPVOID, DWORD) {
  if (aStatus != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !aContext) return;
  auto& check = *reinterpret_cast<TCertificateCheck*>(aContext);
  try {
    VerifyServerCertificate(aRequest, check.Roots, check.Host);
    check.Passed = true;
  } catch (const std::exception& e) {
    check.Passed = false;
    check.Refusal = e.what();
    *check.Request = nullptr;
    WinHttpCloseHandle(aRequest);
  }
}

}  // namespace

struct TRVHttpClient::TImpl {
  std::string UserAgent;
  std::string CaBundle;
  HINTERNET Session = nullptr;  // kept between requests, so connections are reused
  HCERTSTORE Roots = nullptr;   // CaBundle's certificates, read at the first request
  bool ProxyRead = false;
  TProxySettings Proxy;

  ~TImpl() {
    if (Session) WinHttpCloseHandle(Session);
    if (Roots) CertCloseStore(Roots, 0);
  }
};

TRVHttpClient::TRVHttpClient(std::string aUserAgent, std::string aCaBundle) : fImpl(std::make_unique<TImpl>()) {
  fImpl->UserAgent = std::move(aUserAgent);
  fImpl->CaBundle = std::move(aCaBundle);
}

TRVHttpClient::~TRVHttpClient() = default;

void TRVHttpClient::Get(const TRVHttpRequest& aRequest, TRVHttpResponse& aResponse, const TRVHttpSink& aSink) {
  aResponse = TRVHttpResponse();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  const bool limited = aRequest.TimeLimit.count() > 0;
  // Milliseconds left of the time limit, at most aCap; raises once it has passed.
  const auto left = [&](int aCap) {
    if (!limited) return aCap;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (spent >= aRequest.TimeLimit)
      throw ERVServerBusy("Operation timed out after " + std::to_string(spent.count()) + " milliseconds");
    return static_cast<int>(std::min<long long>(aCap, (aRequest.TimeLimit - spent).count()));
  };
  const auto stopped = [&] { return aRequest.Stopped && aRequest.Stopped(); };

  if (!fImpl->Session) {
    // Proxies are set per request from the user's settings (TProxySettings).
    fImpl->Session = WinHttpOpen(RVText::Utf8ToWide(fImpl->UserAgent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!fImpl->Session) Fail(L"");
    // TLS 1.2 and later only; systems before TLS 1.3 refuse its flag.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(fImpl->Session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(fImpl->Session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
  }
  if (!fImpl->CaBundle.empty() && !fImpl->Roots) fImpl->Roots = LoadPemRoots(fImpl->CaBundle);
  if (!fImpl->ProxyRead) {
    fImpl->Proxy = TProxySettings::OfCurrentUser();
    fImpl->ProxyRead = true;
  }

  std::wstring headers;
  for (const std::string& line : aRequest.Headers) headers += RVText::Utf8ToWide(line) + L"\r\n";
  if (aRequest.RangeFrom > 0 || aRequest.RangeTo >= 0) {
    headers += L"Range: bytes=" + std::to_wstring(aRequest.RangeFrom) + L"-" +
               (aRequest.RangeTo >= 0 ? std::to_wstring(aRequest.RangeTo) : std::wstring()) + L"\r\n";
    if (!aRequest.IfRange.empty()) headers += L"If-Range: " + RVText::Utf8ToWide(aRequest.IfRange) + L"\r\n";
  }

  std::string url = aRequest.Url;
  // A kept-alive connection that the server closed as the request went out ends the request
  // before any byte of a reply: libcurl sends it again then, Wine's WinHTTP fails with
  // ERROR_WINHTTP_INVALID_SERVER_RESPONSE or ERROR_WINHTTP_CONNECTION_ERROR. The request goes
  // once more, on a new handle, which takes a live connection or a new one.
  bool resent = false;
  for (int redirects = 0;;) {
    const TUrl target = CrackHttpsUrl(url);
    THandle connection(WinHttpConnect(fImpl->Session, target.Host.c_str(), target.Port, 0));
    if (!connection.H) Fail(target.Host);
    THandle request(WinHttpOpenRequest(connection.H, L"GET", target.PathAndQuery.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request.H) Fail(target.Host);
    // Redirects are followed below, each checked; no cookies. Decompression stays off (WinHTTP's
    // default) unless asked for: sizes are the server's bytes. Systems before Windows 8.1 do not
    // know the option: they get the body as it is, uncompressed, as they asked for nothing else.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request.H, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    bool decompressing = false;
    if (aRequest.AcceptCompressed) {
      DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
      decompressing = WinHttpSetOption(request.H, WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);
    }
    TCertificateCheck check;
    check.Roots = fImpl->Roots;
    check.Host = target.Host;
    check.Request = &request.H;
    if (fImpl->Roots) {
      // Checked in full by VerifyServerCertificate before the request is sent.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      if (!WinHttpSetOption(request.H, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) Fail(target.Host);
      if (WinHttpSetStatusCallback(request.H, CheckBeforeSending, WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, 0) ==
          WINHTTP_INVALID_STATUS_CALLBACK)
        Fail(target.Host);
    }
    fImpl->Proxy.Apply(request.H, RVText::Utf8ToWide(url), [&] {
      if (stopped()) throw ERVError("the request was stopped");
      return left(kProxyLookupSliceMs);
    });
    const int connectMs = left(kConnectTimeoutMs), stallMs = left(kStallMs);
    WinHttpSetTimeouts(request.H, connectMs, connectMs, stallMs, stallMs);
    // The wait for the reply's headers has a time-out of its own (90 s on Windows, none under
    // Wine): a server that takes the request and never answers times out as a stall does.
    WinHttpSetOption(request.H, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, const_cast<int*>(&stallMs), sizeof stallMs);
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(request.H, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      Fail(target.Host);
    bool closedUnderRequest = false;
    const auto sendAndReceive = [&] {
      const BOOL sent = WinHttpSendRequest(request.H, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                           reinterpret_cast<DWORD_PTR>(&check));
      if (!check.Refusal.empty()) throw ERVError(check.Refusal);
      if (!sent || !WinHttpReceiveResponse(request.H, nullptr)) {
        const DWORD error = GetLastError();
        left(kStallMs);  // a time-out of the whole request says so
        if (!resent && (error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || error == ERROR_WINHTTP_CONNECTION_ERROR) &&
            !stopped()) {
          closedUnderRequest = true;
          return DWORD(0);
        }
        Raise(error, target.Host);
      }
      DWORD code = 0, codeSize = sizeof code;
      WinHttpQueryHeaders(request.H, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &code, &codeSize, WINHTTP_NO_HEADER_INDEX);
      return code;
    };
    // A proxy that asks who is there gets the user's Windows log-on (Negotiate or NTLM), once.
    DWORD code = sendAndReceive();
    if (code == 407) {
      DWORD schemes = 0, first = 0, target407 = 0;
      if (WinHttpQueryAuthSchemes(request.H, &schemes, &first, &target407) &&
          target407 == WINHTTP_AUTH_TARGET_PROXY && (schemes & (WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM))) {
        const DWORD scheme =
            (schemes & WINHTTP_AUTH_SCHEME_NEGOTIATE) ? WINHTTP_AUTH_SCHEME_NEGOTIATE : WINHTTP_AUTH_SCHEME_NTLM;
        if (WinHttpSetCredentials(request.H, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr))
          code = sendAndReceive();
      }
    }
    if (closedUnderRequest) {
      resent = true;
      continue;
    }
    if (code == 407) throw ERVError("The proxy refused the connection: it asks for a log-on (407)");
    // Nothing of the reply is used before the server's certificate has passed.
    if (fImpl->Roots && !check.Passed) VerifyServerCertificate(request.H, fImpl->Roots, target.Host);

    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request.H, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    aResponse = TRVHttpResponse();
    aResponse.Status = static_cast<long>(status);
    std::string version = RVText::WideToUtf8(QueryText(request.H, WINHTTP_QUERY_VERSION));
    if (version.empty()) version = "HTTP/1.1";
    const std::string reason = RVText::WideToUtf8(QueryText(request.H, WINHTTP_QUERY_STATUS_TEXT));
    aResponse.StatusLine = version + " " + std::to_string(status) + (reason.empty() ? "" : " " + reason);
    aResponse.ContentType = RVText::WideToUtf8(QueryText(request.H, WINHTTP_QUERY_CONTENT_TYPE));
    aResponse.ETag = RVText::WideToUtf8(QueryText(request.H, WINHTTP_QUERY_ETAG));
    aResponse.LastModified = RVText::WideToUtf8(QueryText(request.H, WINHTTP_QUERY_LAST_MODIFIED));
    aResponse.ContentRange = RVText::WideToUtf8(QueryText(request.H, WINHTTP_QUERY_CONTENT_RANGE));
    aResponse.RetryAfter = RVText::WideToUtf8(QueryText(request.H, WINHTTP_QUERY_RETRY_AFTER));

    const bool isRedirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const std::string location = isRedirect ? RVText::WideToUtf8(QueryText(request.H, WINHTTP_QUERY_LOCATION)) : std::string();
    if (!location.empty()) {
      if (redirects >= kMaxRedirects)
        throw ERVError("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      url = ResolveLocation(url, location);
      ++redirects;
      continue;
    }
    if (aRequest.FailOnErrorStatus && status >= 400) {
      const std::string message = "The requested URL returned error: " + std::to_string(status);
      if (RVHttp::IsBusyStatus(status))
        throw ERVServerBusy(message, aResponse.RetryAfter);
      throw ERVError(message);
    }

    // The length of a compressed body is not that of what the sink gets.
    const std::string lengthText =
        decompressing ? std::string() : RVText::WideToUtf8(QueryText(request.H, WINHTTP_QUERY_CONTENT_LENGTH));
    const long long expected = lengthText.empty() ? -1 : std::strtoll(lengthText.c_str(), nullptr, 10);
    long long received = 0;
    std::vector<char> buffer(kReadSize);
    for (;;) {
      if (stopped()) throw ERVError("the request was stopped");
      const int stall = left(kStallMs);
      WinHttpSetOption(request.H, WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<int*>(&stall), sizeof stall);
      // A read returns what has arrived: WinHttpReadData alone may wait until the whole buffer is
      // filled (Wine's does), and a slow body would then pass the stop check, the time limit and
      // the caller's rate floor by minutes.
      DWORD available = 0, read = 0;
      if (!WinHttpQueryDataAvailable(request.H, &available) ||
          (available > 0 &&
           !WinHttpReadData(request.H, buffer.data(), std::min<DWORD>(available, kReadSize), &read))) {
        const DWORD error = GetLastError();
        left(kStallMs);
        if (expected >= 0 && received < expected)
          throw ERVServerBusy("transfer closed with " + std::to_string(expected - received) +
                              " bytes remaining to read (" + ErrorText(error, target.Host) + ")");
        Raise(error, target.Host);
      }
      if (read == 0) break;
      received += read;
      if (stopped()) throw ERVError("the request was stopped");
      if (!aSink(aResponse, buffer.data(), read)) throw ERVError("Failure writing output to destination");
    }
    // A connection that ends early looks like the end of the body to WinHTTP.
    if (expected >= 0 && received < expected)
      throw ERVServerBusy("transfer closed with " + std::to_string(expected - received) + " bytes remaining to read");
    return;
  }
}
