#include "RVTestHttpsServer.h"

#include "RV_ServerAPI.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/ecdsa.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace RVTest {
namespace {

[[noreturn]] void Fail(const std::string& aWhat) { throw std::runtime_error("test HTTPS server: " + aWhat); }

struct PKeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// On P-256 the two numbers of a signature have at most 32 bytes each; the length check in
// NewCertificate relies on this curve.
PKeyPtr NewKey() {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) Fail("key generation failed");
  return key;
}

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's public key, "keyid:always" from the issuer's key identifier. The certificate therefore
// needs its key before this call, and the CA its own identifier before it signs others.
void AddExtension(X509* aCert, X509* aIssuer, int aNid, const char* aValue) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, aIssuer, aCert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, aNid, aValue);
  if (!ext || !X509_add_ext(aCert, ext, -1)) Fail("cannot add certificate extension");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for aKey named aCommonName, signed by aIssuerKey (aIssuer null: self-signed).
X509Ptr NewCertificate(EVP_PKEY* aKey, const char* aCommonName, X509* aIssuer, EVP_PKEY* aIssuerKey,
                       bool aIsCa) {
  X509Ptr cert(X509_new());
  if (!cert) Fail("X509_new failed");
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  static std::atomic<long> serial{1};
  // The counter separates certificates of one process, the random part those of different runs.
  // With counter 2 and random number 1234567: 1234567 % 100000 = 34567, times 1000, plus 2 gives
  // 34567002.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++ + std::random_device{}() % 100000 * 1000);
  // Valid from an hour ago, so a clock that is slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), aKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("RV test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(aCommonName), -1, -1, 0);
  // A self-signed certificate is its own issuer; its subject must be complete by now, as it is
  // copied into the issuer name next.
  X509* issuer = aIssuer ? aIssuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  if (aIsCa) {
    AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    // Clients compare the host in the address with these entries; both hosts that BaseUrl can give
    // are listed.
    AddExtension(cert.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  }
  // Wine's certificate check joins an ECDSA signature's r and s as they are encoded, so one with a
  // number shorter than 32 bytes (about 1 signature in 128) fails there as "not valid": signed
  // again (a new random nonce) until both are full length. Windows itself pads them.
  for (;;) {
    // Signing comes after all other changes, since the signature covers the whole content. Signing
    // again replaces the previous signature.
    if (!X509_sign(cert.get(), aIssuerKey, EVP_sha256())) Fail("signing failed");
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert.get());
    // d2i_ECDSA_SIG moves the pointer it is given, hence a separate variable; the bytes stay the
    // certificate's.
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* parts = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    if (!parts) Fail("cannot read the certificate's signature");
    // BN_num_bytes leaves out leading zero bytes: an r below 2^248 counts as 31 bytes or fewer and
    // sends the loop round again.
    const bool fullLength = BN_num_bytes(ECDSA_SIG_get0_r(parts)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(parts)) == 32;
    ECDSA_SIG_free(parts);
    if (fullLength) return cert;
  }
}

void WritePem(const std::string& aPath, X509* aCert) {
  FILE* file = std::fopen(aPath.c_str(), "wb");
  if (!file) Fail("cannot write " + aPath);
  const bool written = PEM_write_X509(file, aCert) == 1;
  // Closing comes first in the condition, so the file is closed even after a failed write. Its
  // result counts too: buffered data may reach the disk only here.
  if (std::fclose(file) != 0 || !written) Fail("cannot write " + aPath);
}

std::string NewTempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = fs::temp_directory_path() / ("rvhttps-" + std::to_string(rd()));
    // False means that the folder already exists, perhaps from another test process, and another
    // number is tried. True means that this call made it, so the destructor may delete it with all
    // its content.
    if (fs::create_directory(candidate)) return candidate.string() + "/";
  }
  Fail("cannot create a temporary folder");
}

// The tests that are not about a busy server expect a failure at once: no waits unless a test
// sets its own policy.
const bool kNoBusyWaits = [] {
  // Runs while the program's statics are initialised, for its side effect alone; the bool just
  // gives the lambda a place to run. It changes the default for the whole process.
  TRVBusyPolicy policy;
  policy.CheckBudget = policy.DownloadBudget = std::chrono::milliseconds(0);
  TRVServerAPI::SetDefaultBusyPolicy(policy);
  return true;
}();

}  // namespace

std::string HttpsRequestRecord::Header(const std::string& aName) const {
  auto it = Headers.find(aName);
  // An absent header and an empty one both give "".
  return it == Headers.end() ? std::string() : it->second;
}

// Ready for requests when it returns. The order matters: the CA must exist to sign the server's
// certificate, the catch-all handler is in place before listening starts, and the port is known
// before the thread runs. Only the CA's certificate is written out; the private keys stay in
// memory.
HttpsServer::HttpsServer() {
  fTempDir = NewTempDir();
  fCaFile = fTempDir + "ca.pem";

  PKeyPtr caKey = NewKey();
  X509Ptr caCert = NewCertificate(caKey.get(), "RV test CA", nullptr, caKey.get(), true);
  PKeyPtr serverKey = NewKey();
  X509Ptr serverCert = NewCertificate(serverKey.get(), "127.0.0.1", caCert.get(), caKey.get(), false);
  WritePem(fCaFile, caCert.get());

  // The server takes its own references to the certificate and the key.
  fServer = std::make_unique<httplib::SSLServer>(serverCert.get(), serverKey.get());
  if (!fServer->is_valid()) Fail("SSL server setup failed");
  // As web servers do on kept-alive connections (nginx's tcp_nodelay): a small reply is not held
  // back until the client acknowledges the one before it.
  fServer->set_tcp_nodelay(true);
#ifdef _WIN32
  // Wine's WinHTTP keeps idle connections open after the client's handles are closed, and the
  // server's stop waits out each idle connection's keep-alive time (5 s by default).
  fServer->set_keep_alive_timeout(1);
#endif
  fServer->Get(".*", [this](const httplib::Request& aRequest, httplib::Response& aResponse) {
    Dispatch(aRequest, aResponse);
  });
  fPort = fServer->bind_to_any_port("127.0.0.1");
  if (fPort <= 0) Fail("cannot bind to 127.0.0.1");
  // listen_after_bind blocks until the server is stopped, so it gets its own thread. The
  // constructor then waits until the server reports that it runs, so that neither a request nor an
  // early stop can come before it.
  fListener = std::thread([this] { fServer->listen_after_bind(); });
  while (!fServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  {
    // The flag changes under the lock so that a handler between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard<std::mutex> guard(fLock);
    fStopped = true;
  }
  fStopping.notify_all();
  fServer->stop();
  // Handlers use this object's lock, log and routes, so the thread must have ended before the
  // members go.
  if (fListener.joinable()) fListener.join();
  fServer.reset();
  // With an error code remove_all reports failures instead of throwing, which a destructor must
  // not do.
  std::error_code ignored;
  fs::remove_all(fTempDir, ignored);
}

std::string HttpsServer::BaseUrl() const {
#ifdef _WIN32
  // Wine's certificate name check knows no IP addresses: the name that the certificate also carries.
  return "https://localhost:" + std::to_string(fPort) + "/";
#else
  return "https://127.0.0.1:" + std::to_string(fPort) + "/";
#endif
}

std::string HttpsServer::Url(const std::string& aPath) const {
  // BaseUrl ends with "/", so a leading one is dropped: "/a.zip" and "a.zip" give the same
  // address.
  return BaseUrl() + (aPath.starts_with("/") ? aPath.substr(1) : aPath);
}

// Routes are stored and looked up with a leading "/", the form in which a request's path arrives,
// so callers may leave it out.
std::string HttpsServer::NormalPath(const std::string& aPath) {
  return aPath.starts_with("/") ? aPath : "/" + aPath;
}

void HttpsServer::Handle(const std::string& aPath, Handler aHandler) {
  std::lock_guard<std::mutex> guard(fLock);
  // A second handler for a path replaces the first. Requests already dispatched go on with their
  // own copy of the old one.
  fRoutes[NormalPath(aPath)] = std::move(aHandler);
}

HttpsServer::Handler HttpsServer::Route(const std::string& aPath) const {
  std::lock_guard<std::mutex> guard(fLock);
  const auto it = fRoutes.find(NormalPath(aPath));
  // An empty handler stands for "no route"; test it before calling, as calling it throws.
  return it == fRoutes.end() ? Handler() : it->second;
}

void HttpsServer::Serve(const std::string& aPath, std::string aBody, std::string aContentType, int aStatus) {
  Handle(aPath, [aBody = std::move(aBody), aContentType = std::move(aContentType), aStatus](
                    const httplib::Request&, httplib::Response& aResponse) {
    aResponse.status = aStatus;
    aResponse.set_content(aBody, aContentType);
  });
}

void HttpsServer::ServeStatus(const std::string& aPath, int aStatus, std::string aBody) {
  Serve(aPath, std::move(aBody), "text/plain", aStatus);
}

void HttpsServer::ServeRedirect(const std::string& aPath, const std::string& aTarget, int aStatus) {
  // A target with a scheme is sent as it is; anything else becomes a full address on this server,
  // built now and not per request.
  const std::string target = aTarget.find("://") != std::string::npos ? aTarget : Url(aTarget);
  Handle(aPath, [target, aStatus](const httplib::Request&, httplib::Response& aResponse) {
    aResponse.set_redirect(target, aStatus);
  });
}

void HttpsServer::ServeDelayed(const std::string& aPath, std::chrono::milliseconds aDelay, std::string aBody,
                               std::string aContentType, int aStatus) {
  Handle(aPath, [this, aDelay, aBody = std::move(aBody), aContentType = std::move(aContentType), aStatus](
                    const httplib::Request&, httplib::Response& aResponse) {
    // Cut short when the server stops; the reply is filled in either way.
    Sleep(aDelay);
    aResponse.status = aStatus;
    aResponse.set_content(aBody, aContentType);
  });
}

void HttpsServer::ServeHanging(const std::string& aPath) {
  Handle(aPath, [this](const httplib::Request&, httplib::Response& aResponse) {
    std::unique_lock<std::mutex> guard(fLock);
    // Waiting releases fLock, so other requests are still logged and served. The handler returns
    // only when the destructor sets the flag.
    fStopping.wait(guard, [this] { return fStopped; });
    aResponse.status = 503;
  });
}

bool HttpsServer::Sleep(std::chrono::milliseconds aDelay) {
  std::unique_lock<std::mutex> guard(fLock);
  // wait_for gives the flag's value at the end: true after the full delay, false when the server
  // is stopping.
  return !fStopping.wait_for(guard, aDelay, [this] { return fStopped; });
}

void HttpsServer::ServeFile(const std::string& aPath, ServedFile aFile) {
  // Shared, not copied: a route is copied for every request, and a served build may be large.
  Handle(aPath, [shared = std::make_shared<const ServedFile>(std::move(aFile))](const httplib::Request& aRequest,
                                                                                 httplib::Response& aResponse) {
    const ServedFile& file = *shared;
    size_t from = 0;
    size_t to = file.Body.size();  // one past the last byte sent
    const std::string range = aRequest.get_header_value("Range");
    const std::string ifRange = aRequest.get_header_value("If-Range");
    const size_t dash = range.find('-');
    // A part is sent only for a single range with a start, and only if If-Range is absent or
    // equals the file's ETag or date. Anything else gets the whole body with 200: "bytes=-500"
    // (its dash is at 6), a list with commas, or a resume of a file that has changed since.
    if (file.Ranges && range.rfind("bytes=", 0) == 0 && dash != std::string::npos && dash > 6 &&
        range.find(',') == std::string::npos &&
        (ifRange.empty() || (!file.ETag.empty() && ifRange == file.ETag) ||
         (!file.LastModified.empty() && ifRange == file.LastModified))) {
      // "bytes=<from>-" or "bytes=<from>-<last>"
      from = std::stoul(range.substr(6, dash - 6));
      // The last byte in the header is inclusive, "to" is not. "bytes=100-199" has its dash at 9:
      // from = 100, to = 200, so 100 bytes go out as "bytes 100-199/<size>". A last byte past the
      // end is lowered to the body's size.
      if (dash + 1 < range.size()) to = std::min(to, static_cast<size_t>(std::stoul(range.substr(dash + 1))) + 1);
      // Asking for "bytes=300000-" of a 300000 byte file, as after a complete download, ends here.
      if (from >= file.Body.size() || from >= to) {
        aResponse.status = 416;
        return;
      }
      aResponse.status = 206;
      aResponse.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                                                std::to_string(file.Body.size()));
    } else {
      aResponse.status = 200;
    }
    if (!file.ETag.empty()) aResponse.set_header("ETag", file.ETag);
    if (!file.LastModified.empty()) aResponse.set_header("Last-Modified", file.LastModified);
    // The provider runs after this handler has returned, so it shares ownership of the bytes to
    // send.
    const auto content = std::make_shared<std::string>(file.Body.substr(from, to - from));
    // Counted from the start of this reply, not of the file: with a cut at 100000, a resume from
    // 100000 breaks off at byte 200000 of the file. Negative means no cut.
    const long cut = file.CutAfter;
    if (file.Endless) {
      // The padding belongs to the reply, not to a static: a server that lives until the process
      // exits may still be writing it while statics are destroyed.
      const auto zeros = std::make_shared<const std::string>(65536, '\0');
      // A chunked reply announces no length, so the client cannot tell that no end will come. The
      // body goes out first, then blocks of zeros until the cut is reached or the client leaves.
      aResponse.set_chunked_content_provider("application/zip", [content, cut, zeros](size_t aOffset,
                                                                                     httplib::DataSink& aSink) {
        if (cut >= 0 && aOffset >= static_cast<size_t>(cut)) return false;
        if (aOffset < content->size()) return aSink.write(content->data() + aOffset, content->size() - aOffset);
        return aSink.write(zeros->data(), zeros->size());
      });
      return;
    }
    const long slowAfter = file.SlowAfter;
    // The full length is announced even when a cut is set; returning false before that many bytes
    // closes the connection, which the client sees as a broken transfer.
    aResponse.set_content_provider(content->size(), "application/zip",
                                   [content, cut, slowAfter, sent = file.Sent](size_t aOffset, size_t aLength,
                                                                               httplib::DataSink& aSink) {
                                     size_t end = content->size();
                                     if (cut >= 0) end = std::min(end, static_cast<size_t>(cut));
                                     if (aOffset >= end) return false;  // the connection drops
                                     size_t count = std::min(aLength, end - aOffset);
                                     if (slowAfter >= 0 && aOffset >= static_cast<size_t>(slowAfter)) {
                                       // A trickle: one byte, then a pause (the client may go meanwhile).
                                       std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                       count = 1;
                                     } else if (slowAfter >= 0) {
                                       // Stops exactly at the limit, so the trickle starts there.
                                       // With SlowAfter 1000 the first 1000 bytes go at full
                                       // speed, the rest at no more than 10 bytes per second.
                                       count = std::min(count, static_cast<size_t>(slowAfter) - aOffset);
                                     }
                                     const bool written = aSink.write(content->data() + aOffset, count);
                                     // Counts what the connection accepted, which may be more than
                                     // the client has read.
                                     if (written && sent) *sent += static_cast<int64_t>(count);
                                     return written;
                                   });
  });
}

void HttpsServer::Dispatch(const httplib::Request& aRequest, httplib::Response& aResponse) {
  // Ranges are the handlers' business: the library would otherwise cut every reply to them. The
  // request object is the server's own, not a constant.
  const_cast<httplib::Request&>(aRequest).ranges.clear();
  Handler handler;
  // The log entry is found again by index: other requests may add entries meanwhile, and a growing
  // vector moves its elements, which would leave a reference dangling.
  size_t index;
  {
    std::lock_guard<std::mutex> guard(fLock);
    HttpsRequestRecord record;
    record.Method = aRequest.method;
    record.Path = aRequest.path;
    // The path comes without the query: "/list.json?x=1" is logged as "/list.json" with the query
    // "x=1", and the route is looked up without it.
    const size_t question = aRequest.target.find('?');
    if (question != std::string::npos) record.Query = aRequest.target.substr(question + 1);
    record.Headers = aRequest.headers;
    record.RemotePort = aRequest.remote_port;
    record.Arrived = std::chrono::steady_clock::now();
    index = fLog.size();
    // Logged before the handler runs, so a test can see a request that is still hanging, and one
    // that gets 404.
    fLog.push_back(std::move(record));
    // The handler is copied here and called after the lock is released. ServeHanging and Sleep
    // take fLock themselves and would deadlock otherwise, and a slow handler would hold up all
    // other requests.
    auto route = fRoutes.find(aRequest.path);
    if (route != fRoutes.end()) handler = route->second;
  }
  auto finish = [&] {
    std::lock_guard<std::mutex> guard(fLock);
    // Marks the return of the handler. ServeFile's bytes are sent after that, so its transfers may
    // still be running.
    fLog[index].Finished = std::chrono::steady_clock::now();
  };
  try {
    if (handler)
      handler(aRequest, aResponse);
    else
      aResponse.status = 404;
  } catch (...) {
    finish();
    // Passed on to the library, which answers for the failed handler.
    throw;
  }
  finish();
}

std::vector<HttpsRequestRecord> HttpsServer::Requests() const {
  std::lock_guard<std::mutex> guard(fLock);
  // A copy, so the caller can go through it while further requests arrive.
  return fLog;
}

std::vector<HttpsRequestRecord> HttpsServer::RequestsTo(const std::string& aPath) const {
  const std::string path = NormalPath(aPath);
  std::vector<HttpsRequestRecord> result;
  std::lock_guard<std::mutex> guard(fLock);
  // Matches the whole path, without the query, and keeps the order of arrival.
  for (const auto& record : fLog)
    if (record.Path == path) result.push_back(record);
  return result;
}

void HttpsServer::ClearRequests() {
  std::lock_guard<std::mutex> guard(fLock);
  fLog.clear();
}

}  // namespace RVTest
