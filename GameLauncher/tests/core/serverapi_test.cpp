#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "RVTestHttpsServer.h"
#include "RV_Assert.h"
#include "RV_MainThread.h"
#include "RV_ServerAPI.h"
#include "RV_Streams.h"
#include "RV_Thread.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// The outcome of one file list request as the main thread sees it.
struct TReply {
  int Done = 0;
  int Failed = 0;
  std::string Text;
  int Calls() const { return Done + Failed; }
};

// Remembers which thread posted each main-thread procedure.
class TNamingDispatcher : public TRVQueueDispatcher {
public:
  void Post(TRVProc aProc) override {
    {
      std::lock_guard<std::mutex> guard(fNamesLock);
      fNames.push_back(RVThread::CurrentName());
    }
    TRVQueueDispatcher::Post(std::move(aProc));
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> guard(fNamesLock);
    return fNames;
  }

private:
  std::mutex fNamesLock;
  std::vector<std::string> fNames;
};

class ServerAPITest : public ::testing::Test {
protected:
  void SetUp() override { RVMainThread::SetDispatcher(&fDispatcher); }
  void TearDown() override { RVMainThread::SetDispatcher(nullptr); }

  std::unique_ptr<TRVServerAPI> Api(const std::string& aBase = "api/") {
    return std::make_unique<TRVServerAPI>(fServer.Url(aBase), "Launcher", fServer.CaBundle());
  }

  // Starts a request and pumps the main-thread queue until its callback has run.
  std::shared_ptr<TReply> Start(TRVServerAPI& aApi) {
    auto reply = std::make_shared<TReply>();
    aApi.FileListGet(
        [reply](const std::string& aBody) {
          ++reply->Done;
          reply->Text = aBody;
        },
        [reply](const std::string& aMessage) {
          ++reply->Failed;
          reply->Text = aMessage;
        });
    return reply;
  }
  TReply Fetch(TRVServerAPI& aApi) {
    auto reply = Start(aApi);
    EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return reply->Calls() > 0; }, 60s));
    fDispatcher.ProcessPending();
    return *reply;
  }

  TNamingDispatcher fDispatcher;
  RVTest::HttpsServer fServer;
};

}  // namespace

// The shared test server itself: its certificate is trusted through its CA file only.
TEST(TestHttpsServer, ServesOverVerifiedTls) {
  RVTest::HttpsServer server;
  server.Serve("/hello", "world", "text/plain");
  httplib::SSLClient client("127.0.0.1", server.Port());
  client.set_ca_cert_path(server.CaBundle().c_str());
  client.enable_server_certificate_verification(true);
  auto reply = client.Get("/hello");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "world");
  auto missing = client.Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].Path, "/hello");
}

TEST_F(ServerAPITest, RepliesByStatus) {
  struct TCase {
    const char* Label;
    int Status;
    const char* Body;
    bool Succeeds;
    const char* Text;
  };
  const TCase cases[] = {
      {"200 with a list", 200, R"([{"name":"Stonemoor Alpha r14500.zip","size":12,"url":"x"}])", true,
       R"([{"name":"Stonemoor Alpha r14500.zip","size":12,"url":"x"}])"},
      {"200 with an empty body", 200, "", true, ""},
      {"204 is not 200", 204, "", false, "Bad reply code 204 - No Content"},
      {"404 carries the reason phrase", 404, "nope", false, "Bad reply code 404 - Not Found"},
      {"418 carries the server's phrase", 418, "", false, "Bad reply code 418 - I'm a teapot"},
      {"500 carries the status line", 500, "oops", false, "HTTP/1.1 500 Internal Server Error"},
      {"503 carries the status line", 503, "", false, "HTTP/1.1 503 Service Unavailable"},
  };
  auto api = Api();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    fServer.Serve("/api/sm_files", c.Body, "application/json", c.Status);
    const TReply reply = Fetch(*api);
    EXPECT_EQ(reply.Calls(), 1);
    EXPECT_EQ(reply.Done, c.Succeeds ? 1 : 0);
    EXPECT_EQ(reply.Text, c.Text);
  }
}

TEST_F(ServerAPITest, SendsExactlyTheRequestHeaders) {
  fServer.Serve("/api/sm_files", "[]", "application/json");
  auto api = Api();
  ASSERT_EQ(Fetch(*api).Done, 1);
  const auto requests = fServer.RequestsTo("/api/sm_files");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Query, "");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Accept-Charset"), "UTF-8");
  EXPECT_EQ(r.Header("Accept-Encoding"), "identity");
  EXPECT_EQ(r.Header("User-Agent"), "Launcher");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(r.Header("Content-Length").empty() || r.Header("Content-Length") == "0");
  EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
}

TEST_F(ServerAPITest, FormsTheAddressFromTheBase) {
  struct TCase {
    std::string Base;
    const char* Path;
  };
  const std::string root = fServer.BaseUrl();
  const TCase cases[] = {
      {root + "index.php/apps/rodizizedaru/api/1.0/", "/index.php/apps/rodizizedaru/api/1.0/sm_files"},
      {root + "api", "/api/sm_files"},
      {"  " + root + "api/ \t", "/api/sm_files"},
      {root + "api//", "/api//sm_files"},  // only one trailing slash goes
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Base);
    fServer.ClearRequests();
    fServer.Serve(c.Path, "[]", "application/json");
    TRVServerAPI api(c.Base, "Launcher", fServer.CaBundle());
    EXPECT_EQ(Fetch(api).Done, 1);
    ASSERT_EQ(fServer.Requests().size(), 1u);
    EXPECT_EQ(fServer.Requests()[0].Path, c.Path);
  }
}

TEST_F(ServerAPITest, FollowsRedirects) {
  fServer.ServeRedirect("/api/sm_files", "/moved/sm_files", 302);
  fServer.ServeRedirect("/moved/sm_files", "/final/sm_files", 301);
  fServer.Serve("/final/sm_files", "[1]", "application/json");
  auto api = Api();
  const TReply reply = Fetch(*api);
  EXPECT_EQ(reply.Done, 1);
  EXPECT_EQ(reply.Text, "[1]");
  EXPECT_EQ(fServer.RequestsTo("/final/sm_files").size(), 1u);
}

TEST_F(ServerAPITest, DecodesTheBodyByItsCharset) {
  struct TCase {
    const char* ContentType;
    std::string Body;
    std::string Text;
  };
  const TCase cases[] = {
      {"application/json", "[\"S\xC3\xA9\"]", "[\"S\xC3\xA9\"]"},
      {"application/json; charset=utf-8", "[\"\xE2\x80\x93\"]", "[\"\xE2\x80\x93\"]"},
      {"application/json; charset=ISO-8859-1", "[\"S\xE9\"]", "[\"S\xC3\xA9\"]"},
      {"application/json; charset=\"latin1\"", "[\"\xFC\"]", "[\"\xC3\xBC\"]"},
      {"application/json; charset=utf-16le", std::string("[\0]\0", 4), "[]"},
  };
  auto api = Api();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.ContentType);
    fServer.Serve("/api/sm_files", c.Body, c.ContentType);
    const TReply reply = Fetch(*api);
    EXPECT_EQ(reply.Done, 1);
    EXPECT_EQ(reply.Text, c.Text);
  }
}

TEST_F(ServerAPITest, SignedListArrivesAsTheBytesSentWithItsSignature) {
  auto api = Api();
  const auto fetch = [&](std::string& aList, std::string& aSignature, std::string& aFailure) {
    bool finished = false;
    api->SignedFileListGet(
        [&](const std::string& aBody, const std::string& aSig) {
          aList = aBody;
          aSignature = aSig;
          finished = true;
        },
        [&](const std::string& aMessage) {
          aFailure = aMessage;
          finished = true;
        });
    EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return finished; }, 60s));
  };
  // The list is not converted by the charset its reply names: the signature covers its bytes.
  fServer.Serve("/api/sm_files", "[\"S\xE9\"]", "application/json; charset=ISO-8859-1");
  fServer.Serve("/api/sm_files.sig", "{\"version\":1}", "application/octet-stream");
  std::string list, signature, failure;
  fetch(list, signature, failure);
  EXPECT_EQ(list, "[\"S\xE9\"]");
  EXPECT_EQ(signature, "{\"version\":1}");
  EXPECT_EQ(failure, "");
  const auto requests = fServer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Path, "/api/sm_files");
  EXPECT_EQ(requests[1].Path, "/api/sm_files.sig");

  fServer.ServeStatus("/api/sm_files.sig", 404);
  fetch(list, signature, failure);
  EXPECT_EQ(failure, "The file list's signature is missing (Bad reply code 404 - Not Found)");
  fServer.ServeStatus("/api/sm_files", 503);  // the list's own failure, as before
  fetch(list, signature, failure);
  EXPECT_EQ(failure, "HTTP/1.1 503 Service Unavailable");
}

TEST_F(ServerAPITest, NamesTheRequestThread) {
  fServer.Serve("/api/sm_files", "[]", "application/json");
  auto api = Api();
  ASSERT_EQ(Fetch(*api).Done, 1);
  const auto names = fDispatcher.Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "TRVMossgate.RequestAsync (sm_files)");
}

TEST_F(ServerAPITest, TransportFailuresReachOnFail) {
  int closedPort;
  {
    RVTest::HttpsServer gone;
    closedPort = gone.Port();
  }
  RVTest::HttpsServer stranger;  // another CA: its certificate does not validate ours
  fServer.Serve("/api/sm_files", "[]", "application/json");
  struct TCase {
    const char* Label;
    std::string Base;
    std::string CaBundle;
    const char* MessagePart;
  };
  const TCase cases[] = {
      {"nothing listens", "https://127.0.0.1:" + std::to_string(closedPort) + "/api/", fServer.CaBundle(), "onnect"},
      {"system store does not know the test CA", fServer.Url("api/"), "", "certificate"},
      {"another CA", fServer.Url("api/"), stranger.CaBundle(), "certificate"},
      {"plain HTTP", "http://127.0.0.1:" + std::to_string(fServer.Port()) + "/api/", fServer.CaBundle(), "http"},
      {"name that cannot be resolved", "https://update.invalid:" + std::to_string(fServer.Port()) + "/api/",
       fServer.CaBundle(), "resolve"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TRVServerAPI api(c.Base, "Launcher", c.CaBundle);
    const TReply reply = Fetch(api);
    EXPECT_EQ(reply.Failed, 1);
    EXPECT_FALSE(reply.Text.empty());
    EXPECT_NE(reply.Text.find(c.MessagePart), std::string::npos) << reply.Text;
  }
  EXPECT_TRUE(fServer.RequestsTo("/api/sm_files").empty());
}

TEST_F(ServerAPITest, ServerThatNeverAnswersTimesOut) {
  fServer.ServeHanging("/api/sm_files");
  auto api = Api();
  const auto started = std::chrono::steady_clock::now();
  const TReply reply = Fetch(*api);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.Failed, 1);
  EXPECT_FALSE(reply.Text.empty());
  // Informational: the read time-out is 10 s without data.
  std::cout << "time-out after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
            << " ms: " << reply.Text << "\n";
}

TEST_F(ServerAPITest, OverlappingRequestsReachTheServerOneAfterTheOther) {
  fServer.ServeDelayed("/api/sm_files", 300ms, "[]");
  auto api = Api();
  auto first = Start(*api);
  auto second = Start(*api);
  ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return first->Calls() + second->Calls() == 2; }, 60s));
  fDispatcher.ProcessPending();
  EXPECT_EQ(first->Done, 1);
  EXPECT_EQ(second->Done, 1);
  EXPECT_EQ(first->Failed + second->Failed, 0);
  const auto requests = fServer.RequestsTo("/api/sm_files");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[1].Arrived, requests[0].Finished);
}

TEST_F(ServerAPITest, RequestOutlivesTheClient) {
  fServer.ServeDelayed("/api/sm_files", 200ms, "[]");
  auto api = Api();
  auto reply = Start(*api);
  api.reset();  // does not wait for the request
  ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return reply->Calls() > 0; }, 60s));
  EXPECT_EQ(reply->Done, 1);
}

// --- downloads ---

namespace {
std::string Pattern(size_t aSize) {
  std::string data(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return data;
}
std::string StreamText(const TRVMemoryStream& aStream) {
  return std::string(reinterpret_cast<const char*>(aStream.Memory()), aStream.Bytes().size());
}
}  // namespace

TEST_F(ServerAPITest, DownloadCallsProgressBeforeEveryReadAndAfterTheLast) {
  struct TCase {
    size_t Size;
    std::vector<int64_t> SizesSeen;  // the stream's size at each progress call
  };
  const int64_t m2 = 2 * kMiB;
  const TCase cases[] = {
      {0, {0}},
      {1, {0, 1}},
      {2 * kMiB - 1, {0, m2 - 1}},
      {2 * kMiB, {0, m2}},
      {2 * kMiB + 1, {0, m2, m2 + 1}},
      {5 * kMiB + 123, {0, m2, 2 * m2, 5 * static_cast<int64_t>(kMiB) + 123}},
  };
  auto api = Api();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Size);
    const std::string body = Pattern(c.Size);
    fServer.Serve("/files/a.zip", body);
    TRVMemoryStream stream;
    std::vector<int64_t> seen;
    api->FileGet(fServer.Url("files/a.zip"), stream, [&] { seen.push_back(stream.Size()); });
    EXPECT_EQ(seen, c.SizesSeen);
    EXPECT_TRUE(StreamText(stream) == body);
  }
}

TEST_F(ServerAPITest, DownloadTakesWhatTheServerSends) {
  fServer.ServeRedirect("/files/old.zip", "/files/new.zip");
  fServer.Serve("/files/new.zip", "archive bytes");
  fServer.ServeStatus("/files/missing.zip", 404, "<html>not here</html>");
  auto api = Api();
  struct TCase {
    const char* Path;
    const char* Content;
  };
  const TCase cases[] = {{"files/old.zip", "archive bytes"}, {"files/missing.zip", "<html>not here</html>"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    TRVMemoryStream stream;
    int calls = 0;
    api->FileGet(fServer.Url(c.Path), stream, [&] { ++calls; });
    EXPECT_EQ(StreamText(stream), c.Content);
    EXPECT_EQ(calls, 2);
  }
  for (const auto& r : fServer.Requests()) {
    EXPECT_EQ(r.Header("User-Agent"), "Launcher");
    EXPECT_FALSE(r.HasHeader("Accept-Charset"));
  }
}

TEST_F(ServerAPITest, DownloadFollowsNoRedirectAwayFromHttps) {
  fServer.ServeRedirect("/files/away.zip", "http://127.0.0.1:" + std::to_string(fServer.Port()) + "/files/a.zip");
  fServer.Serve("/files/a.zip", "archive bytes");
  auto api = Api();
  TRVMemoryStream stream;
  api->FileGet(fServer.Url("files/away.zip"), stream, nullptr);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Bytes().size()), "archive bytes");
  EXPECT_TRUE(fServer.RequestsTo("/files/a.zip").empty());
}

TEST_F(ServerAPITest, DownloadIntoANonEmptyStreamFailsBeforeAnyNetworkAccess) {
  fServer.Serve("/files/a.zip", "data");
  auto api = Api();
  TRVMemoryStream stream("x", 1);
  int calls = 0;
  try {
    api->FileGet(fServer.Url("files/a.zip"), stream, [&] { ++calls; });
    FAIL() << "no assertion failure";
  } catch (const ERVError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Assertion failure (", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("RV_ServerAPI, line "), std::string::npos) << e.what();
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(stream.Size(), 1);
  EXPECT_TRUE(fServer.Requests().empty());
}

TEST_F(ServerAPITest, DownloadThatCannotBeOpenedLeavesAnEmptyStream) {
  int closedPort;
  {
    RVTest::HttpsServer gone;
    closedPort = gone.Port();
  }
  RVTest::HttpsServer stranger;
  stranger.Serve("/a.zip", "secret");
  auto api = Api();
  const std::string urls[] = {
      "https://127.0.0.1:" + std::to_string(closedPort) + "/a.zip",
      stranger.Url("a.zip"),  // certificate of an unknown CA
      "not a url at all",
      "http://127.0.0.1:" + std::to_string(stranger.Port()) + "/a.zip",  // only HTTPS
      "file:///etc/hostname",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    TRVMemoryStream stream;
    int calls = 0;
    EXPECT_NO_THROW(api->FileGet(url, stream, [&] { ++calls; }));
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(ServerAPITest, DownloadStopsWhenAborted) {
  const std::string body = Pattern(9 * kMiB);
  fServer.Serve("/files/big.zip", body);
  auto api = Api();
  std::atomic<bool> abort{false};
  TRVMemoryStream stream;
  int calls = 0;
  api->FileGet(fServer.Url("files/big.zip"), stream, [&] {
    if (++calls == 2) abort = true;
  }, &abort);
  EXPECT_LT(stream.Size(), static_cast<int64_t>(body.size()));
  EXPECT_GE(stream.Size(), static_cast<int64_t>(2 * kMiB));
  EXPECT_TRUE(StreamText(stream) == body.substr(0, stream.Bytes().size()));

  TRVMemoryStream untouched;
  calls = 0;
  api->FileGet(fServer.Url("files/big.zip"), untouched, [&] { ++calls; }, &abort);
  EXPECT_EQ(untouched.Size(), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(ServerAPITest, DownloadProgressErrorsReachTheCaller) {
  fServer.Serve("/files/a.zip", Pattern(3 * kMiB));
  auto api = Api();
  TRVMemoryStream stream;
  int calls = 0;
  EXPECT_THROW(api->FileGet(fServer.Url("files/a.zip"), stream, [&] {
    if (++calls == 2) throw ERVError("stop");
  }), ERVError);
  EXPECT_EQ(calls, 2);
}
