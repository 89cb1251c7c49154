// The HTTPS transport against a real HTTPS server on 127.0.0.1: in this process on Linux, and
// rv-test-https-server for the Windows build run under Wine (its port and CA files come in
// RV_TEST_HTTPS_PORT, RV_TEST_HTTPS_CA and RV_TEST_HTTPS_OTHER_CA).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "RVTestHttpRoutes.h"
#include "RV_Assert.h"
#include "RV_Http.h"
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>
#else
#include "RVTestHttpsServer.h"
#endif

namespace {

// Where the test routes are served.
struct TEndpoint {
  std::string Base;     // "https://127.0.0.1:<port>/"
  std::string Port;
  std::string Ca;       // trusts the server
  std::string OtherCa;  // another server's CA: does not
};

// Set up at the first call and shared by the tests of this process. If the setup throws, the
// static stays uninitialized and the next call tries again.
const TEndpoint& Endpoint() {
#ifdef _WIN32
  static const TEndpoint endpoint = [] {
    const auto env = [](const char* aName) {
      const char* value = std::getenv(aName);
      // An empty variable counts as a missing one. The error names it, so that a wrong start of
      // the test program is not mistaken for a transport failure.
      if (!value || !*value) throw std::runtime_error(std::string(aName) + " is not set");
      return std::string(value);
    };
    TEndpoint e;
    e.Port = env("RV_TEST_HTTPS_PORT");
    // Wine's certificate name check knows no IP addresses (see run_http_test.sh): the name that
    // the test certificate also carries.
    e.Base = "https://localhost:" + e.Port + "/";
    e.Ca = env("RV_TEST_HTTPS_CA");
    e.OtherCa = env("RV_TEST_HTTPS_OTHER_CA");
    return e;
  }();
#else
  // Both servers are static like the endpoint, so they keep running for all the tests. The second
  // one gets no routes: it is there for its CA, which did not sign the first server's certificate.
  static RVTest::HttpsServer server, other;
  static const TEndpoint endpoint = [] {
    RVTest::ServeHttpTestRoutes(server);
    return TEndpoint{server.BaseUrl(), std::to_string(server.Port()), server.CaBundle(), other.CaBundle()};
  }();
#endif
  return endpoint;
}

// The base already ends in a slash, so paths are given without one in front: "files/a.zip", not
// "/files/a.zip".
std::string Url(const std::string& aPath) { return Endpoint().Base + aPath; }

// The response is filled in as the request goes on, so it can hold a status even when Error is
// set. Pieces counts the calls of the sink that were accepted.
struct TFetch {
  TRVHttpResponse Response;
  std::string Body;
  int Pieces = 0;
  std::string Error;  // "" when the request succeeded
};

// One GET; the sink keeps up to aCap bytes and refuses the piece that would pass it.
TFetch Fetch(TRVHttpRequest aRequest, const std::string& aCa, size_t aCap = std::string::npos) {
  // A new client for each fetch, so no connection or setting of an earlier request can influence
  // the result. Reuse of a client has its own test below.
  TRVHttpClient client("Launcher", aCa);
  TFetch f;
  try {
    client.Get(aRequest, f.Response, [&](const TRVHttpResponse&, const char* aData, size_t aSize) {
      // Checked before the piece is added, so Body does not pass aCap. A piece is refused whole:
      // if the first one is already larger than the cap, Body stays empty. With the default cap
      // this does not trigger.
      if (f.Body.size() + aSize > aCap) return false;
      f.Body.append(aData, aSize);
      ++f.Pieces;
      return true;
    });
  } catch (const ERVError& e) {
    f.Error = e.what();
    // An empty Error stands for success, so a failure without a message gets a text of its own and
    // cannot pass for one.
    if (f.Error.empty()) f.Error = "(empty message)";
  }
  return f;
}

TRVHttpRequest Get(const std::string& aPath) {
  TRVHttpRequest request;
  request.Url = Url(aPath);
  return request;
}

TEST(HttpTest, DeliversTheBodyWithTheStatusAndTheValidators) {
  const TFetch f = Fetch(Get("files/a.zip"), Endpoint().Ca);
  EXPECT_EQ(f.Error, "");
  EXPECT_EQ(f.Response.Status, 200);
  // The protocol version is left open and only the start and the last six characters, "200 OK",
  // are compared.
  EXPECT_EQ(f.Response.StatusLine.substr(0, 5), "HTTP/");
  EXPECT_EQ(f.Response.StatusLine.substr(f.Response.StatusLine.size() - 6), "200 OK");
  EXPECT_EQ(f.Response.ETag, RVTest::kHttpTestETag);
  EXPECT_EQ(f.Response.LastModified, RVTest::kHttpTestLastModified);
  EXPECT_EQ(f.Response.ContentType, "application/zip");
  // Compared inside EXPECT_TRUE, so that a mismatch reports the size instead of printing the whole
  // body.
  EXPECT_TRUE(f.Body == RVTest::HttpTestBody(RVTest::kHttpTestSize, 1)) << f.Body.size() << " bytes";
}

TEST(HttpTest, ResumesWithARangeOnlyWhileTheFileIsTheSame) {
  // Lies inside the file: of its 300000 bytes, 176544 are left to send, from 123456 to 299999. The
  // end in a Content-Range is the last byte's index, one less than the size.
  constexpr int64_t kFrom = 123456;
  const std::string a = RVTest::HttpTestBody(RVTest::kHttpTestSize, 1);
  struct TCase {
    const char* Path;
    std::string IfRange;
    long Status;
    std::string Body;
    std::string ContentRange;
  };
  // A resume may be tied to the ETag or to the modification date, and either must give 206 with
  // just the rest. A changed file must give 200 and the whole body, which a caller must not append
  // to its old part.
  const TCase cases[] = {
      {"files/a.zip", RVTest::kHttpTestETag, 206, a.substr(kFrom),
       "bytes 123456-" + std::to_string(RVTest::kHttpTestSize - 1) + "/" + std::to_string(RVTest::kHttpTestSize)},
      {"files/a.zip", RVTest::kHttpTestLastModified, 206, a.substr(kFrom), "bytes 123456-299999/300000"},
      {"files/moved.zip", RVTest::kHttpTestETag, 206, a.substr(kFrom), "bytes 123456-299999/300000"},
      // The file changed since: the server sends all of the new one.
      {"files/changed.zip", RVTest::kHttpTestETag, 200, RVTest::HttpTestBody(RVTest::kHttpTestSize, 2), ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Path) + " If-Range " + c.IfRange);
    TRVHttpRequest request = Get(c.Path);
    request.RangeFrom = kFrom;
    request.IfRange = c.IfRange;
    // Neither 206 nor 200 may count as an error status, even when failing on one is asked for.
    request.FailOnErrorStatus = true;
    const TFetch f = Fetch(request, Endpoint().Ca);
    EXPECT_EQ(f.Error, "");
    EXPECT_EQ(f.Response.Status, c.Status);
    EXPECT_EQ(f.Response.ContentRange, c.ContentRange);
    // The sizes are compared on their own first, since the comparison of the contents below shows
    // no values when it fails.
    EXPECT_EQ(f.Body.size(), c.Body.size());
    EXPECT_TRUE(f.Body == c.Body);
  }
}

TEST(HttpTest, SendsTheAskedHeadersAndAsksForNoEncoding) {
  // This route answers with the headers it received, one on each line with the name in lower case,
  // so the body shows what the client really sent.
  TRVHttpRequest request = Get("headers");
  request.Headers = {"Accept: application/json", "Accept-Charset: UTF-8"};
  request.RangeFrom = 42;
  request.IfRange = RVTest::kHttpTestETag;
  const TFetch f = Fetch(request, Endpoint().Ca);
  EXPECT_EQ(f.Error, "");
  // The range is open at its end, as a resume wants all that is left. The quotes in the If-Range
  // line belong to the ETag and must be sent along with it.
  const std::string expected[] = {"accept: application/json\n", "accept-charset: UTF-8\n", "range: bytes=42-\n",
                                  "if-range: \"v1\"\n", "user-agent: Launcher\n"};
  for (const std::string& line : expected) EXPECT_NE(f.Body.find(line), std::string::npos) << line << f.Body;
  // The body is the server's bytes: no compressed reply is asked for.
  const size_t encoding = f.Body.find("accept-encoding: ");
  if (encoding != std::string::npos) EXPECT_EQ(f.Body.substr(encoding, 27), "accept-encoding: identity\n") << f.Body;
  // No cookie may be sent, neither from an earlier reply nor from a store of the system.
  EXPECT_EQ(f.Body.find("cookie"), std::string::npos) << f.Body;
}

TEST(HttpTest, AnErrorStatusIsAReplyOrAFailureAsAsked) {
  TRVHttpRequest request = Get("files/missing.zip");
  TFetch f = Fetch(request, Endpoint().Ca);
  // By default a 404 is a reply like others: no error, and the server's page arrives as the body.
  EXPECT_EQ(f.Error, "");
  EXPECT_EQ(f.Response.Status, 404);
  EXPECT_EQ(f.Response.StatusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(f.Body, "<html>not here</html>");

  // With the flag the same reply becomes an error. The status is still filled in, but the error
  // page must not reach the sink, where a caller could save it as the wanted file.
  request.FailOnErrorStatus = true;
  f = Fetch(request, Endpoint().Ca);
  EXPECT_NE(f.Error.find("404"), std::string::npos) << f.Error;
  EXPECT_EQ(f.Response.Status, 404);
  EXPECT_EQ(f.Body, "");
}

TEST(HttpTest, RefusesWhatIsNotSafe) {
  struct TCase {
    const char* Label;
    std::string Url;
    std::string Ca;
    const char* MessagePart;
  };
  // Just a part of each message is compared, as the full wording depends on the platform's HTTP
  // library. The scheme is looked for with its quotes, so a message that merely contains "https"
  // does not match.
  const TCase cases[] = {
      {"the system store does not know the test CA", Url("files/a.zip"), "", "certificate"},
      {"another CA", Url("files/a.zip"), Endpoint().OtherCa, "certificate"},
      {"an http:// address", "http://127.0.0.1:" + Endpoint().Port + "/files/a.zip", Endpoint().Ca, "\"http\""},
      {"a redirect to http://", Url("files/away.zip"), Endpoint().Ca, "\"http\""},
      {"a redirect loop", Url("files/loop.zip"), Endpoint().Ca, "redirects"},
      {"not an address", "not a url at all", Endpoint().Ca, "URL"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TRVHttpRequest request;
    // Set directly instead of through Get, because some of these addresses do not belong to the
    // test server.
    request.Url = c.Url;
    const TFetch f = Fetch(request, c.Ca);
    EXPECT_NE(f.Error.find(c.MessagePart), std::string::npos) << f.Error;
    // The refusal must come before any content is handed over, not after a part of it.
    EXPECT_EQ(f.Body, "");
  }
}

TEST(HttpTest, ABodyStopsAtOnceWhenTheSinkRefusesIt) {
  constexpr size_t kCap = 1 << 20;
  struct TCase {
    const char* Path;
    size_t Cap;
  };
  // The endless body has no end of its own, so this case finishes only if the refusal really stops
  // the transfer. The second has a cap far below the file's size of 300000 bytes.
  const TCase cases[] = {{"files/endless.zip", kCap}, {"files/a.zip", 1000}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const TFetch f = Fetch(Get(c.Path), Endpoint().Ca, c.Cap);
    EXPECT_NE(f.Error, "");
    // The sink may have taken less than the cap, since it refuses a piece as a whole.
    EXPECT_LE(f.Body.size(), c.Cap);
  }
}

TEST(HttpTest, TheSinksErrorReachesTheCallerAsItIs) {
  TRVHttpClient client("Launcher", Endpoint().Ca);
  TRVHttpResponse response;
  std::string message;
  try {
    // The return type is spelled out because the body only throws: it would be deduced as void,
    // which does not fit a sink that returns bool.
    client.Get(Get("files/a.zip"), response, [](const TRVHttpResponse& aResponse, const char*, size_t) -> bool {
      throw ERVError("no room for reply " + std::to_string(aResponse.Status));
    });
  } catch (const ERVError& e) {
    message = e.what();
  }
  // Compared as a whole: the message must not be wrapped or replaced on its way through the HTTP
  // library. The 200 in it also shows that the status is filled in before the sink's first call.
  EXPECT_EQ(message, "no room for reply 200");
}

TEST(HttpTest, StopsWhenAsked) {
  TRVHttpRequest request = Get("files/endless.zip");
  int pieces = 0;
  // Asks for the stop as soon as one piece has arrived. The body is endless, so without this check
  // the request would not come back.
  request.Stopped = [&pieces] { return pieces >= 1; };
  TRVHttpClient client("Launcher", Endpoint().Ca);
  TRVHttpResponse response;
  std::string message;
  try {
    client.Get(request, response, [&](const TRVHttpResponse&, const char*, size_t) {
      ++pieces;
      return true;
    });
  } catch (const ERVError& e) {
    message = e.what();
  }
  EXPECT_NE(message, "");
  // No further piece may be delivered once the stop is asked for, so the count stays at exactly
  // one.
  EXPECT_EQ(pieces, 1) << message;
}

TEST(HttpTest, ACutConnectionFails) {
  const TFetch f = Fetch(Get("files/cut.zip"), Endpoint().Ca);
  // A body that ends early must not look like a complete one. The pieces that came before the cut
  // may have reached the sink already, so a caller has to expect an error after content.
  EXPECT_NE(f.Error.find("transfer closed"), std::string::npos) << f.Error;
  EXPECT_LE(f.Body.size(), static_cast<size_t>(RVTest::kHttpTestCutAfter));
}

// What may pass when asked again later raises ERVServerBusy, with the server's Retry-After; what
// will not, a plain ERVError.
TEST(HttpTest, BusyFailuresAreToldApart) {
  struct TCase {
    const char* Label;
    std::string Url;
    std::string Ca;
    bool Busy;
    std::string RetryAfter;
  };
  // Retry-After is handed on as the server's own text, be it a number of seconds or a date, and
  // stays empty where no reply carried one. Nothing is expected to listen on port 1, so that
  // connection is refused at once.
  const TCase cases[] = {
      {"503", Url("busy"), Endpoint().Ca, true, "7"},
      {"429 with a date", Url("busy-date"), Endpoint().Ca, true, RVTest::kHttpTestLastModified},
      {"a cut connection", Url("files/cut.zip"), Endpoint().Ca, true, ""},
      {"a refused connection", "https://127.0.0.1:1/files/a.zip", Endpoint().Ca, true, ""},
      {"404", Url("files/missing.zip"), Endpoint().Ca, false, ""},
      {"a refused certificate", Url("files/a.zip"), Endpoint().OtherCa, false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TRVHttpRequest request;
    request.Url = c.Url;
    // Needed for the 503, 429 and 404 cases, which would otherwise come back as ordinary replies
    // without an exception.
    request.FailOnErrorStatus = true;
    TRVHttpClient client("Launcher", c.Ca);
    TRVHttpResponse response;
    bool busy = false, failed = false;
    std::string retryAfter;
    // ERVServerBusy is itself an ERVError, so its handler has to come first. In the other order
    // each busy failure would be taken for a plain one.
    try {
      client.Get(request, response, [](const TRVHttpResponse&, const char*, size_t) { return true; });
    } catch (const ERVServerBusy& e) {
      busy = failed = true;
      retryAfter = e.RetryAfter;
    } catch (const ERVError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(busy, c.Busy);
    EXPECT_EQ(retryAfter, c.RetryAfter);
  }
  // Without FailOnErrorStatus the reply carries the header.
  const TFetch f = Fetch(Get("busy"), Endpoint().Ca);
  // This time the 503 is a reply and not an exception, so the caller must find the waiting time in
  // the response.
  EXPECT_EQ(f.Error, "");
  EXPECT_EQ(f.Response.Status, 503);
  EXPECT_EQ(f.Response.RetryAfter, "7");
}

// Only a request that says so gets a compressed body, undone.
TEST(HttpTest, ACompressedBodyOnlyWhenAskedForAndUndone) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "as it is");
    TRVHttpRequest headers = Get("headers");
    headers.AcceptCompressed = compressed;
    const TFetch sent = Fetch(headers, Endpoint().Ca);
    const size_t encoding = sent.Body.find("accept-encoding: ");
    // The "gzip" is searched from the Accept-Encoding header on, so the same word in an earlier
    // line does not count.
    const bool asked = encoding != std::string::npos && sent.Body.find("gzip", encoding) != std::string::npos;
#ifdef _WIN32
    // WinHTTP asks for it only where it can undo it (Windows 8.1 on; Wine's does not).
    if (!compressed) EXPECT_FALSE(asked) << sent.Body;
#else
    EXPECT_EQ(asked, compressed) << sent.Body;
#endif
    TRVHttpRequest list = Get("list.json");
    list.AcceptCompressed = compressed;
    const TFetch f = Fetch(list, Endpoint().Ca);
    EXPECT_EQ(f.Error, "");
    // The body must be the same plain JSON either way: when a compressed reply was asked for, the
    // client has to unpack it before the sink sees it.
    EXPECT_TRUE(f.Body == RVTest::HttpTestJson()) << f.Body.size() << " bytes";
  }
}

TEST(HttpTest, OneClientServesRequestsOneAfterTheOther) {
  // The same client is used for all three requests. The 404 stands in the middle to show that an
  // error reply leaves nothing behind that would spoil the next request.
  TRVHttpClient client("Launcher", Endpoint().Ca);
  for (const char* path : {"files/a.zip", "files/missing.zip", "files/changed.zip"}) {
    SCOPED_TRACE(path);
    // A new response and body for each round, so that nothing from the previous reply can satisfy
    // the checks.
    TRVHttpResponse response;
    std::string body;
    client.Get(Get(path), response, [&](const TRVHttpResponse&, const char* aData, size_t aSize) {
      body.append(aData, aSize);
      return true;
    });
    EXPECT_EQ(response.Status, std::string(path) == "files/missing.zip" ? 404 : 200);
    EXPECT_FALSE(body.empty());
  }
}

#ifdef _WIN32
// A TCP listener on 127.0.0.1 that takes connections and never answers.
class TSilentServer {
public:
  // The port is left at 0, so the system picks a free one and getsockname reads back which. The
  // thread starts last, when the socket listens and the members it uses exist.
  TSilentServer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    fListener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (fListener == INVALID_SOCKET || bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fListener, 8) != 0 || getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    fPort = ntohs(address.sin_port);
    fThread = std::thread([this] {
      for (;;) {
        const SOCKET connection = accept(fListener, nullptr, nullptr);
        // Closing the listener makes accept fail, and that is how the destructor ends this loop.
        if (connection == INVALID_SOCKET) return;
        const std::lock_guard<std::mutex> lock(fLock);
        // The connection is kept open and unanswered. Closing it would give the client an error at
        // once instead of the wait that the test needs.
        fConnections.push_back(connection);
      }
    });
  }
  // The order matters: closing the listener wakes the thread out of accept, and after the join no
  // other thread touches the list, so it can be walked without the lock.
  ~TSilentServer() {
    closesocket(fListener);
    fThread.join();
    for (SOCKET connection : fConnections) closesocket(connection);
    WSACleanup();
  }
  std::string Port() const { return std::to_string(fPort); }
  size_t Connections() {
    // The request's stop check calls this while the accepting thread may be adding a connection.
    const std::lock_guard<std::mutex> lock(fLock);
    return fConnections.size();
  }

private:
  SOCKET fListener = INVALID_SOCKET;
  int fPort = 0;
  std::thread fThread;
  std::mutex fLock;
  std::vector<SOCKET> fConnections;
};

// The user's proxy settings as the system keeps them ("DefaultConnectionSettings" of Internet
// Settings\Connections): a configuration script at aScriptUrl, for the test's lifetime.
class TScopedProxyScript {
public:
  explicit TScopedProxyScript(const std::string& aScriptUrl) {
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &fKey, nullptr) !=
        ERROR_SUCCESS)
      throw std::runtime_error("cannot open the proxy settings");
    // The first query passes no buffer and just learns the size, the second fetches the bytes. If
    // the value does not exist, fHadValue stays false and the destructor deletes the one set here.
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(fKey, kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      fSaved.resize(size);
      RegQueryValueExW(fKey, kValue, nullptr, &type, fSaved.data(), &size);
      fHadValue = true;
    }
    // Its form: version, counter, flags (direct, script), then the lengths and texts of the
    // fixed proxy, its exceptions and the script's address, then the detection's state.
    constexpr uint32_t kVersion = 0x46, kDirect = 1, kScript = 4;
    std::vector<BYTE> blob;
    const auto add32 = [&](uint32_t aValue) {
      // Writes the lowest byte first, so 0x46 becomes 46 00 00 00.
      for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(aValue >> (8 * i)));
    };
    add32(kVersion);
    add32(1);
    add32(kDirect | kScript);
    // The two zeros are the lengths of the fixed proxy and of its exceptions, with no text behind
    // them. The script's length follows, this time with its text.
    add32(0);
    add32(0);
    add32(static_cast<uint32_t>(aScriptUrl.size()));
    blob.insert(blob.end(), aScriptUrl.begin(), aScriptUrl.end());
    // Adds 32 zero bytes for the last part. With the six numbers of 24 bytes and a script address
    // of 32 characters the value is 88 bytes long.
    blob.resize(blob.size() + 32, 0);
    if (RegSetValueExW(fKey, kValue, 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())) != ERROR_SUCCESS)
      throw std::runtime_error("cannot set the proxy settings");
  }
  // Puts the user's setting back as it was: the saved bytes if there were any, or else no value at
  // all. This also runs when a check in the test fails.
  ~TScopedProxyScript() {
    if (fHadValue)
      RegSetValueExW(fKey, kValue, 0, REG_BINARY, fSaved.data(), static_cast<DWORD>(fSaved.size()));
    else
      RegDeleteValueW(fKey, kValue);
    RegCloseKey(fKey);
  }

private:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  HKEY fKey = nullptr;
  bool fHadValue = false;
  std::vector<BYTE> fSaved;
};

// A configuration script that never comes: the automatic proxy lookup waits under the request's
// stop check and its time limit like the rest of the request. The request itself would go to a
// server that never answers either, where no stop check runs before the reply.
TEST(HttpTest, TheProxyLookupEndsWithAStopAndWithTheTimeLimit) {
  // Declared before the settings and so destroyed after them: the proxy setting is restored while
  // the server it points to still exists.
  TSilentServer silent;
  TScopedProxyScript settings("http://127.0.0.1:" + silent.Port() + "/proxy.pac");
  const std::string target = "https://localhost:" + silent.Port() + "/files/a.zip";

  TRVHttpRequest stopped;
  stopped.Url = target;
  // A first connection at the silent server shows that the client has begun to wait. From then on
  // the stop check asks for the end, and the request must notice it during the lookup.
  stopped.Stopped = [&silent] { return silent.Connections() > 0; };  // the script is being fetched
  EXPECT_EQ(Fetch(stopped, Endpoint().Ca).Error, "the request was stopped");

  TRVHttpRequest limited;
  limited.Url = target;
  // This request has no stop check, so the limit of half a second is what has to end it. The
  // message goes on with the elapsed time, which varies, so just its start is compared.
  limited.TimeLimit = std::chrono::milliseconds(500);
  const std::string error = Fetch(limited, Endpoint().Ca).Error;
  EXPECT_EQ(error.rfind("Operation timed out after ", 0), 0u) << error;
}
#endif

}  // namespace
