/*
 * Runs the launcher's server client against a local HTTPS server, so that requests, certificate
 * checks, files on disk and the hand-over between threads are tested together. List requests
 * answer through procedures queued for the main thread, so a test has to pump the fixture's
 * dispatcher until one has run; downloads and range requests return or throw directly to their
 * caller. The fixtures build on each other: dispatcher and server first, then a temporary folder
 * with the target file, then a policy whose waits are recorded instead of slept. A partial file
 * and its validators are what links one download attempt to the next.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "RVTestHttpsServer.h"
#include "RVTestSupport.h"
#include "RV_Crypto.h"
#include "RV_Files.h"
#include "RV_Http.h"
#include "RV_ListSignature.h"
#include "RV_Assert.h"
#include "RV_MainThread.h"
#include "RV_ServerAPI.h"
#include "RV_Streams.h"
#include "RV_Thread.h"
#include "RV_Utils.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// The outcome of one file list request as the main thread sees it.
struct TReply {
  // Counters instead of flags, so that a callback that runs twice is noticed: Calls() has to end
  // at exactly 1.
  int Done = 0;
  int Failed = 0;
  // Holds the body after a success and the message after a failure; the counters tell which.
  std::string Text;
  int Calls() const { return Done + Failed; }
};

// Remembers which thread posted each main-thread procedure.
class TNamingDispatcher : public TRVQueueDispatcher {
public:
  // Post runs on the thread that hands the procedure over, so the name has to be taken here; by
  // the time the procedure runs, it is on the main thread. The inner block ends the lock before
  // the base class queues the procedure, so fNamesLock is not held during that call.
  void Post(TRVProc aProc) override {
    {
      std::lock_guard<std::mutex> guard(fNamesLock);
      fNames.push_back(RVThread::CurrentName());
    }
    TRVQueueDispatcher::Post(std::move(aProc));
  }
  // Returns a copy made under the lock, because a request thread may still be posting while the
  // test looks at the names.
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
  // Has to be set before the first request, whose callbacks are queued through it. It is taken
  // away again in TearDown, because fDispatcher is destroyed with the fixture.
  void SetUp() override { RVMainThread::SetDispatcher(&fDispatcher); }
  void TearDown() override { RVMainThread::SetDispatcher(nullptr); }

  // With the default base the list is asked for at /api/sm_files, the path that most tests serve.
  // The server's own CA bundle is passed along, since no other root vouches for its certificate.
  std::unique_ptr<TRVServerAPI> Api(const std::string& aBase = "api/") {
    return std::make_unique<TRVServerAPI>(fServer.Url(aBase), "Launcher", fServer.CaBundle());
  }

  // Starts a request and pumps the main-thread queue until its callback has run.
  std::shared_ptr<TReply> Start(TRVServerAPI& aApi) {
    // Shared with both callbacks, so it stays valid however long the request takes, even if the
    // caller has let go of it. Nothing is pumped here: the counters stay at 0 until the caller
    // processes the queue.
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
    // The 60 s only bound a test that hangs; the wait ends as soon as either callback has run.
    EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return reply->Calls() > 0; }, 60s));
    // Runs whatever else is queued by now, so that a second callback of the same request would
    // show in Calls().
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
  // Uses the HTTP library directly, without TRVServerAPI, so a failure here points at the test
  // server and not at the client under test.
  httplib::SSLClient client("127.0.0.1", server.Port());
  client.set_ca_cert_path(server.CaBundle().c_str());
  client.enable_server_certificate_verification(true);
  auto reply = client.Get("/hello");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "world");
  // A path without a route is still an HTTP reply, so the result is true and the status carries
  // the 404. The request is recorded too, which makes two below.
  auto missing = client.Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].Path, "/hello");
}

// Success means status 200 and nothing else: an empty body is accepted with it, while 204 fails.
// The failure texts come in two forms, "Bad reply code" with number and phrase for 204, 404 and
// 418, and the server's whole status line for 500 and 503.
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
    // The route is replaced for each case while the client stays the same, so the cases also show
    // that a failed request does not spoil the next one.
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
  // An assertion, because the checks below look into the recorded request and need one to be
  // there.
  ASSERT_EQ(Fetch(*api).Done, 1);
  const auto requests = fServer.RequestsTo("/api/sm_files");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Query, "");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Accept-Charset"), "UTF-8");
  // The list may come compressed: its size is nobody's business.
#ifdef _WIN32
  // WinHTTP asks for it only where it can undo it (Windows 8.1 on; Wine's does not).
  EXPECT_TRUE(r.Header("Accept-Encoding").empty() || r.Header("Accept-Encoding").find("gzip") != std::string::npos)
      << r.Header("Accept-Encoding");
#else
  EXPECT_NE(r.Header("Accept-Encoding").find("gzip"), std::string::npos) << r.Header("Accept-Encoding");
#endif
  EXPECT_EQ(r.Header("User-Agent"), "Launcher");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  // A GET has no body, so it either names no length or names 0, and it must not announce a chunked
  // body.
  EXPECT_TRUE(r.Header("Content-Length").empty() || r.Header("Content-Length") == "0");
  EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
}

// Blanks and tabs around the base are trimmed, one trailing slash is dropped if there is one, and
// "/sm_files" is added. So "api" and "api/" both give /api/sm_files, while "api//" keeps one slash
// and gives /api//sm_files.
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
    // The server outlives the cases, so its record is emptied for the count of exactly one request
    // to hold in each.
    fServer.ClearRequests();
    fServer.Serve(c.Path, "[]", "application/json");
    TRVServerAPI api(c.Base, "Launcher", fServer.CaBundle());
    EXPECT_EQ(Fetch(api).Done, 1);
    ASSERT_EQ(fServer.Requests().size(), 1u);
    EXPECT_EQ(fServer.Requests()[0].Path, c.Path);
  }
}

// Two hops with different status codes, both to a path without a host, which has to be resolved
// against the server that sent it. The caller sees just the final reply.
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

// Whatever the charset of the reply, the text arrives as UTF-8: the single byte E9 in ISO-8859-1
// becomes C3 A9, and FC becomes C3 BC. A reply that names no charset is read as UTF-8.
TEST_F(ServerAPITest, DecodesTheBodyByItsCharset) {
  struct TCase {
    const char* ContentType;
    std::string Body;
    std::string Text;
  };
  // The last body is built with an explicit length of 4, because its zero bytes would otherwise
  // end the string after the first character. The latin1 case also covers a charset name in
  // quotes.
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
  // Runs one signed request to its end. Success writes the list and the signature, failure writes
  // only the message, so whatever a call does not write keeps its value from the call before.
  const auto fetch = [&](std::string& aList, std::string& aSignature, std::string& aFailure) {
    bool finished = false;
    api->SignedFileListGet(
        [&](std::string&& aBody, std::string&& aSig) -> TRVProc {
          // Read on the request thread; what it returns runs on the main thread.
          return [&, body = std::move(aBody), sig = std::move(aSig)] {
            aList = body;
            aSignature = sig;
            finished = true;
          };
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
  // The list must come first and its signature second, with no other request between or after
  // them.
  const auto requests = fServer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Path, "/api/sm_files");
  EXPECT_EQ(requests[1].Path, "/api/sm_files.sig");

  fServer.ServeStatus("/api/sm_files.sig", 404);
  fetch(list, signature, failure);
  EXPECT_EQ(failure, "The file list's signature is missing (Bad reply code 404 - Not Found)");
  // The signature still answers 404 from the step above, so this also shows that the list's
  // failure is the one reported when both would fail.
  fServer.ServeStatus("/api/sm_files", 503);  // the list's own failure, as before
  fetch(list, signature, failure);
  EXPECT_EQ(failure, "HTTP/1.1 503 Service Unavailable");
}

TEST_F(ServerAPITest, NamesTheRequestThread) {
  fServer.Serve("/api/sm_files", "[]", "application/json");
  auto api = Api();
  ASSERT_EQ(Fetch(*api).Done, 1);
  // Exactly one name means that a request posts to the main thread once, with its outcome. The
  // name is that of the posting thread and includes the resource asked for.
  const auto names = fDispatcher.Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "TRVMossgate.RequestAsync (sm_files)");
}

TEST_F(ServerAPITest, TransportFailuresReachOnFail) {
  int closedPort;
  {
    // A server is started just to get a free port and destroyed at the end of the block, so that
    // nothing listens on that port afterwards.
    RVTest::HttpsServer gone;
    closedPort = gone.Port();
  }
  // The route itself would answer properly, so the failures below can only come from the
  // connection. It also lets the last check prove that no request got through.
  fServer.Serve("/api/sm_files", "[]", "application/json");
  struct TCase {
    const char* Label;
    std::string Base;
    std::string CaBundle;
    const char* MessagePart;
  };
  // The parts are cut short because the wording differs between systems: "onnect" fits both
  // "Connect" and "connect". The top-level name "invalid" is reserved and does not resolve.
  const TCase cases[] = {
      {"nothing listens", "https://127.0.0.1:" + std::to_string(closedPort) + "/api/", fServer.CaBundle(), "onnect"},
      {"system store does not know the test CA", fServer.Url("api/"), "", "certificate"},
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

// The check against the CA file's roots comes before the request is sent, as the system store's
// does: a server whose certificate fails it never learns what was asked.
TEST_F(ServerAPITest, AServerOfAnotherCaNeverSeesTheRequest) {
  RVTest::HttpsServer stranger;  // another CA: its certificate does not validate ours
  fServer.Serve("/api/sm_files", "[]", "application/json");
  // The client talks to fServer but accepts only roots from the other server's bundle, so the
  // certificate check has to fail although the server is up and has the route.
  TRVServerAPI api(fServer.Url("api/"), "Launcher", stranger.CaBundle());
  const TReply reply = Fetch(api);
  EXPECT_EQ(reply.Failed, 1);
  EXPECT_NE(reply.Text.find("certificate"), std::string::npos) << reply.Text;
  // Skipped only at this point, so that the refusal and its message are still checked under Wine;
  // just the last check does not apply there.
  if (RVTest::UnderWine())
    GTEST_SKIP() << "Wine limitation: WinHttpCloseHandle does not cancel a WinHttpSendRequest in progress, so the "
                    "request still goes out after the status callback has refused the certificate and closed the "
                    "handle (the reply is refused all the same)";
  EXPECT_TRUE(fServer.RequestsTo("/api/sm_files").empty());
}

TEST_F(ServerAPITest, ServerThatNeverAnswersTimesOut) {
  fServer.ServeHanging("/api/sm_files");
  auto api = Api();
  // Measured for the output and not compared with anything. What the test demands is that the
  // failure arrives within the 60 s that Fetch waits.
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
  // The delay keeps the first request under way while the second is started; without it the two
  // could follow each other by chance.
  fServer.ServeDelayed("/api/sm_files", 300ms, "[]");
  auto api = Api();
  auto first = Start(*api);
  auto second = Start(*api);
  // Waits for both outcomes together, as their order is not the point here. The queue is emptied
  // afterwards so that a surplus callback would break the counts.
  ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return first->Calls() + second->Calls() == 2; }, 60s));
  fDispatcher.ProcessPending();
  EXPECT_EQ(first->Done, 1);
  EXPECT_EQ(second->Done, 1);
  EXPECT_EQ(first->Failed + second->Failed, 0);
  const auto requests = fServer.RequestsTo("/api/sm_files");
  ASSERT_EQ(requests.size(), 2u);
  // The server's own times are compared: the second request may not arrive before the first has
  // been answered in full, which shows that the client queues them.
  EXPECT_GE(requests[1].Arrived, requests[0].Finished);
}

TEST_F(ServerAPITest, RequestOutlivesTheClient) {
  fServer.ServeDelayed("/api/sm_files", 200ms, "[]");
  auto api = Api();
  auto reply = Start(*api);
  // The reply is still 200 ms away when the client goes. The request therefore has to own all that
  // it needs, and its callback must still be delivered.
  api.reset();  // does not wait for the request
  ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return reply->Calls() > 0; }, 60s));
  EXPECT_EQ(reply->Done, 1);
}

// --- the file list's limits ---

// Peak memory of this process so far (VmHWM) in bytes.
int64_t PeakMemory() {
  // The kernel's mark never falls, so the difference of two readings shows only growth beyond the
  // earlier peak. A step that stays under an old peak reads as 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  // The figure is in kB, with blanks before it and a unit after it; stoll skips the blanks and
  // stops at the unit. A line "VmHWM:    5120 kB" thus gives 5120 * 1024 = 5242880.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  // No such line or no such file, as on systems without /proc. Callers compare readings only where
  // kMemoryIsMeasurable says that they mean something.
  return -1;
}

TEST_F(ServerAPITest, AListAboveTheCapOrEndlessFailsAtTheCap) {
  // Made as it is sent, so that the server holds none of it: the peak is the client's.
  const auto serveBlanks = [&](size_t aSize) {
    // The size is captured by value, since the handler runs on a server thread after this lambda
    // has returned.
    fServer.Handle("/api/sm_files", [aSize](const httplib::Request&, httplib::Response& aResponse) {
      aResponse.set_chunked_content_provider("application/json", [aSize](size_t aOffset, httplib::DataSink& aSink) {
        // One block of 64 KiB is shared by all calls, so a body of any length costs the server
        // just this much memory.
        static const std::string blanks(65536, ' ');
        // The provider is called again and again with the offset reached so far. At aSize it ends
        // the body; with SIZE_MAX that point is out of reach, which makes the body endless.
        if (aOffset >= aSize) {
          aSink.done();
          return true;
        }
        // The last piece is cut to what is left: 20,000,000 bytes are 305 full blocks and one of
        // 11,520. When the client has hung up, the failed write returns false and ends the reply.
        return aSink.write(blanks.data(), std::min(blanks.size(), aSize - aOffset));
      });
    });
  };
  auto api = Api();
  // 20,000,000 bytes lie a little above the cap of 16 MiB, which is 16,777,216, so the first case
  // fails near its end. The second would never end without the cap.
  for (const auto& [label, size] : {std::pair{"20 MB", size_t(20'000'000)}, std::pair{"endless", SIZE_MAX}}) {
    SCOPED_TRACE(label);
    serveBlanks(size);
    const int64_t peakBefore = PeakMemory();
    const TReply reply = Fetch(*api);
    EXPECT_EQ(reply.Failed, 1);
    EXPECT_EQ(reply.Text, "The file list is larger than 16 MiB");
    // The body is held up to the cap (a string that doubles: at most 32 MiB), never beyond.
    if (RVTest::kMemoryIsMeasurable) EXPECT_LT(PeakMemory() - peakBefore, int64_t(40) << 20);
  }
  // A list just below the cap is taken whole.
  std::string atCap(static_cast<size_t>(TRVServerAPI::MaxFileListSize), ' ');
  // The text has exactly MaxFileListSize bytes, brackets included, so the cap itself still counts
  // as allowed.
  atCap.front() = '[';
  atCap.back() = ']';
  fServer.Serve("/api/sm_files", atCap, "application/json");
  const TReply reply = Fetch(*api);
  EXPECT_EQ(reply.Done, 1);
  // Comparing the sizes is enough here and keeps a failure from printing 16 MiB of blanks.
  EXPECT_EQ(reply.Text.size(), atCap.size());
}

TEST_F(ServerAPITest, ATricklingListEndsAtTheOverallTimeLimit) {
  // 20 bytes every second: too fast for the low-speed limit, too slow to ever end.
  fServer.Handle("/api/sm_files", [this](const httplib::Request&, httplib::Response& aResponse) {
    aResponse.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& aSink) {
      // A false result from Sleep ends the reply, so the handler does not go on sending after its
      // server has told it to leave off.
      if (!fServer.Sleep(1000ms)) return false;
      return aSink.write("                    ", 20);
    });
  });
  auto api = Api();
  // Shortened so that the test takes seconds. Without a limit on the whole transfer this reply
  // would run on, since data keeps arriving.
  api->SetFileListTimeLimit(3s);
  const auto started = std::chrono::steady_clock::now();
  const TReply reply = Fetch(*api);
  EXPECT_EQ(reply.Failed, 1);
  EXPECT_NE(reply.Text.find("imed out"), std::string::npos) << reply.Text;
  // A loose bound for slow machines: far above the limit of 3 s, yet well under the 60 s at which
  // Fetch would give up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(ServerAPITest, AReplyReaderRunsOnTheRequestThread) {
  fServer.Serve("/api/sm_files", "[1,2,3]", "application/json");
  auto api = Api();
  std::string readOn, body;
  bool ran = false;
  // This form of the call takes a reader, which gets the body on the request thread and returns
  // the procedure for the main thread. Costly work on the list can so be done without holding up
  // the window.
  api->FileListGet(
      [&](std::string&& aBody) -> TRVProc {
        // Written on the request thread and read by the test without a lock. That works because
        // the test looks only after ran is set, and ran is set by the procedure that was queued
        // after these writes.
        readOn = RVThread::CurrentName();
        body = std::move(aBody);
        return [&] { ran = true; };
      },
      [](const std::string& aMessage) { ADD_FAILURE() << aMessage; });
  ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return ran; }, 60s));
  EXPECT_EQ(readOn, "TRVMossgate.RequestAsync (sm_files)");
  EXPECT_EQ(body, "[1,2,3]");
  // An error of the reader reaches aOnFail.
  std::string failure;
  // The reader fails before there is a procedure to return, so the error's own text has to reach
  // the main thread through the failure callback, unchanged.
  api->FileListGet([](std::string&&) -> TRVProc { throw ERVError("not a list"); },
                   [&](const std::string& aMessage) { failure = aMessage; });
  ASSERT_TRUE(fDispatcher.ProcessUntil([&] { return !failure.empty(); }, 60s));
  EXPECT_EQ(failure, "not a list");
}

// --- downloads ---

namespace {
// Makes the same bytes for the same size and seed. Two seeds such as 1 and 2 differ at every
// position, so a file mixed from two versions cannot pass for either.
std::string Pattern(size_t aSize, unsigned aSeed = 0) {
  std::string data(aSize, '\0');
  // The term i / 7 keeps the pattern from repeating every 256 bytes, so a block written at the
  // wrong offset is noticed. For i = 7 and seed 0 the sum is 917 + 1 = 918, whose low byte is 150.
  for (size_t i = 0; i < aSize; ++i) data[i] = static_cast<char>((i * 131 + i / 7 + aSeed) & 0xFF);
  return data;
}
std::string Sha256Of(const std::string& aBytes) { return RVCrypto::Sha256Hex(std::string_view(aBytes.data(), aBytes.size())); }
}  // namespace

// Adds a temporary folder and a target file to the server tests. Until a download is complete its
// bytes are in the target's name plus ".part", and what a resume needs to know is beside it in
// ".part.validators"; the target itself appears at the end.
class DownloadTest : public ServerAPITest {
protected:
  RVTest::TempDir fFolder;
  // Built from fFolder, so it has to stay declared after it: members are initialised in the order
  // of their declaration.
  std::string fFile = fFolder / "a.zip";
  std::string Partial() const { return fFile + ".part"; }
  bool Exists(const std::string& aPath) const { return std::filesystem::exists(aPath); }
};

TEST_F(DownloadTest, WritesTheFileAndCallsProgressBeforeEveryWriteAndAfterTheLast) {
  struct TCase {
    size_t Size;
    std::vector<int64_t> Seen;  // the byte count at each progress call
  };
  const int64_t m2 = 2 * kMiB;
  // The sizes lie around the write buffer of 2 MiB. Exactly one buffer gives 0 and 2 MiB without
  // an extra report, one byte more gives a third report, and 5 MiB + 123 gives 0, 2 MiB, 4 MiB and
  // the end.
  const TCase cases[] = {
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
    std::vector<int64_t> seen;
    const TRVDownloadResult result =
        api->FileGet(fServer.Url("files/a.zip"), fFile, static_cast<int64_t>(c.Size), [&](int64_t aBytes) {
          seen.push_back(aBytes);
        });
    // Each full buffer and the end are reported; a slow moment may add reports in between (and
    // report the end once more before it is written).
    std::vector<int64_t> atWrites;
    // Keeps the reports at 0, at full buffers and at the end, and drops direct repeats. For a size
    // of 2097153, the reports 0, 700000, 2097152, 2097152, 2097153 come down to 0, 2097152,
    // 2097153, whatever the machine's speed.
    for (const int64_t bytes : seen)
      if ((bytes == 0 || bytes % m2 == 0 || bytes == static_cast<int64_t>(c.Size)) &&
          (atWrites.empty() || atWrites.back() != bytes))
        atWrites.push_back(bytes);
    EXPECT_EQ(atWrites, c.Seen);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Compared inside EXPECT_TRUE, so that a difference does not print megabytes of binary data.
    EXPECT_TRUE(RVTest::ReadFile(fFile) == body);
    EXPECT_EQ(result.Size, static_cast<int64_t>(c.Size));
    EXPECT_EQ(result.Sha256, Sha256Of(body));
    EXPECT_EQ(result.ResumedFrom, 0);
    EXPECT_FALSE(Exists(Partial()));
    // A target that already has the listed size would be taken without a request, so it must not
    // be left for the next case.
    std::filesystem::remove(fFile);
  }
  // No download here had anything to resume, so none may ask for a range.
  for (const auto& r : fServer.Requests()) {
    EXPECT_EQ(r.Header("User-Agent"), "Launcher");
    EXPECT_FALSE(r.HasHeader("Range"));
  }
}

// A download that comes slowly reports what has arrived at least every quarter of a second, long
// before its buffer is full: its line in the window moves.
TEST_F(DownloadTest, ASlowDownloadReportsBeforeItsBufferIsFull) {
  const std::string body = Pattern(1000);
  // The first 990 bytes come at once and the last 10 trickle in, which leaves room for reports by
  // time although the buffer of 2 MiB is nowhere near full.
  fServer.ServeFile("/files/a.zip", {.Body = body, .ETag = "\"a\"", .SlowAfter = 990});
  std::vector<int64_t> seen;
  auto api = Api();
  api->FileGet(fServer.Url("files/a.zip"), fFile, 1000, [&](int64_t aBytes) { seen.push_back(aBytes); });
  EXPECT_EQ(RVTest::ReadFile(fFile), body);
  // At least the start, something in between and the end. The one in between is looked for below,
  // at 990 bytes or more but short of 1000.
  ASSERT_GE(seen.size(), 3u) << testing::PrintToString(seen);
  EXPECT_EQ(seen.back(), 1000);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int64_t aBytes) { return aBytes >= 990 && aBytes < 1000; }))
      << testing::PrintToString(seen);
}

TEST_F(DownloadTest, FollowsRedirectsOnHttps) {
  fServer.ServeRedirect("/files/old.zip", "/files/new.zip");
  fServer.Serve("/files/new.zip", "archive bytes");
  auto api = Api();
  // The listed size is that of the final file, 13 bytes, and not of the redirect's reply. Progress
  // is optional, so nullptr is passed.
  api->FileGet(fServer.Url("files/old.zip"), fFile, 13, nullptr);
  EXPECT_EQ(RVTest::ReadFile(fFile), "archive bytes");
}

TEST_F(DownloadTest, FailuresSayWhy) {
  int closedPort;
  {
    // Again a port that was in use a moment ago and on which nothing listens now.
    RVTest::HttpsServer gone;
    closedPort = gone.Port();
  }
  RVTest::HttpsServer stranger;
  stranger.Serve("/a.zip", "secret");
  // Leads from HTTPS to plain HTTP. The client has to refuse the new address, not just the one it
  // was given, and its message names the scheme.
  fServer.ServeRedirect("/files/away.zip", "http://127.0.0.1:" + std::to_string(fServer.Port()) + "/files/a.zip");
  // Points to itself, so the download ends only because the number of redirects is limited.
  fServer.ServeRedirect("/files/loop.zip", "/files/loop.zip");
  fServer.ServeStatus("/files/missing.zip", 404, "<html>not here</html>");
  fServer.Serve("/files/empty.zip", "");
  fServer.Serve("/files/a.zip", "0123456789");
  RVTest::ServedFile endless;
  endless.Body = "PK";
  endless.Endless = true;
  fServer.ServeFile("/files/endless.zip", endless);
  RVTest::ServedFile cut;
  // The server closes after 40000 of 100000 bytes. Unlike the body of 10 bytes listed as 11, this
  // reply breaks off before its own end, and the message differs accordingly.
  cut.Body = Pattern(100000);
  cut.CutAfter = 40000;
  fServer.ServeFile("/files/cut.zip", cut);
  struct TCase {
    std::string Url;
    int64_t Size;
    std::string MessagePart;
  };
  const std::string port = std::to_string(fServer.Port());
  // The listed size is checked from both sides with the same body of 10 bytes: listed as 9 it
  // sends too much, listed as 11 it ends too early. The endless file shows that the excess is
  // noticed without waiting for an end.
  const TCase cases[] = {
      {"https://127.0.0.1:" + std::to_string(closedPort) + "/a.zip", 10, "onnect"},
      {stranger.Url("a.zip"), 6, "certificate"},
      {"not a url at all", 10, "URL"},
      {"http://127.0.0.1:" + port + "/files/a.zip", 10, "\"http\""},
      {"file:///etc/hostname", 10, "\"file\""},
      {fServer.Url("files/away.zip"), 10, "\"http\""},
      {fServer.Url("files/loop.zip"), 10, "redirects"},
      {fServer.Url("files/missing.zip"), 10, "404"},
      {fServer.Url("files/empty.zip"), 10, "the server sent no data"},
      {fServer.Url("files/a.zip"), 9, "the server sent more than the listed 9 bytes"},
      {fServer.Url("files/endless.zip"), 462, "the server sent more than the listed 462 bytes"},
      {fServer.Url("files/a.zip"), 11, "the download ended after 10 of 11 bytes"},
      {fServer.Url("files/cut.zip"), 100000, "transfer closed"},
  };
  auto api = Api();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Url);
    const std::string message = RVTest::ErrorOf([&] { api->FileGet(c.Url, fFile, c.Size, nullptr); });
    EXPECT_NE(message.find(c.MessagePart), std::string::npos) << message;
    EXPECT_FALSE(Exists(fFile));
    // Some of these failures keep what arrived. It is removed so that the next case starts from
    // nothing and not with a resume.
    std::filesystem::remove(Partial());
    std::filesystem::remove(Partial() + ".validators");
  }
  // These are the cases with the listed sizes 9 and 11. The plain HTTP address and the redirect to
  // it may add no request.
  EXPECT_TRUE(fServer.RequestsTo("/files/a.zip").size() == 2u);  // only the two HTTPS requests
}

TEST_F(DownloadTest, AnInterruptedDownloadResumesWhenTheValidatorStillHolds) {
  const std::string body = Pattern(3 * kMiB + 77, 1), changed = Pattern(3 * kMiB + 77, 2);
  // Deliberately not a multiple of the buffer size: the last, partly filled buffer has to be on
  // the disk as well for the size check below to hold.
  const long cutAt = static_cast<long>(kMiB + 5);
  struct TCase {
    const char* Label;
    std::string ETag, LastModified;
    bool Ranges;
    std::string Second;        // the file when the download is taken up again
    std::string SecondETag;
    int64_t ResumedFrom;       // 0: a fresh download
    std::string RangeSent;     // "" when the second request carries none
    std::string IfRangeSent;
  };
  const std::string range = "bytes=" + std::to_string(cutAt) + "-";
  // The second request sends Range together with If-Range, so the server decides in one step: if
  // the validator still fits it sends the rest, otherwise the whole file. A weak ETag does not
  // promise equal bytes and is not allowed in If-Range, so that row expects neither header.
  const TCase cases[] = {
      {"strong ETag", "\"v1\"", "", true, body, "\"v1\"", cutAt, range, "\"v1\""},
      {"date only", "", "Wed, 21 Oct 2015 07:28:00 GMT", true, body, "", cutAt, range, "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"the file changed on the server", "\"v1\"", "", true, changed, "\"v2\"", 0, range, "\"v1\""},
      {"a server without Range support", "\"v1\"", "", false, body, "\"v1\"", 0, range, "\"v1\""},
      {"no validator: nothing to check a resume against", "", "", true, body, "", 0, "", ""},
      {"a weak ETag cannot stand for the bytes", "W/\"v1\"", "", true, body, "W/\"v1\"", 0, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // The first attempt is cut at cutAt, with the validators and the range support of the case.
    RVTest::ServedFile first{body, c.ETag, c.LastModified, c.Ranges, cutAt, false};
    fServer.ServeFile("/files/a.zip", first);
    {
      auto api = Api();
      const std::string message = RVTest::ErrorOf(
          [&] { api->FileGet(fServer.Url("files/a.zip"), fFile, static_cast<int64_t>(body.size()), nullptr); });
      EXPECT_FALSE(message.empty()) << message;
      // Bytes that nothing can check a resume against are not kept.
      if (c.RangeSent.empty())
        EXPECT_FALSE(std::filesystem::exists(Partial()));
      else
        EXPECT_EQ(std::filesystem::file_size(Partial()), static_cast<uintmax_t>(cutAt));
    }
    fServer.ClearRequests();
    // The same address without a cut. Where the content or the ETag is changed, the old partial
    // bytes must not find their way into the new file.
    fServer.ServeFile("/files/a.zip", {c.Second, c.SecondETag, c.LastModified, c.Ranges, -1, false});
    auto api = Api();  // a new client: all that counts is on the disk
    std::vector<int64_t> seen;
    const TRVDownloadResult result = api->FileGet(fServer.Url("files/a.zip"), fFile, static_cast<int64_t>(body.size()),
                                                  [&](int64_t aBytes) { seen.push_back(aBytes); });
    EXPECT_TRUE(RVTest::ReadFile(fFile) == c.Second);
    EXPECT_EQ(result.Sha256, Sha256Of(c.Second));
    EXPECT_EQ(result.ResumedFrom, c.ResumedFrom);
    // One request even where the resume is turned down, because the reply to it already carries
    // the whole file.
    ASSERT_EQ(fServer.RequestsTo("/files/a.zip").size(), 1u);
    const RVTest::HttpsRequestRecord request = fServer.RequestsTo("/files/a.zip")[0];
    EXPECT_EQ(request.Header("Range"), c.RangeSent);
    EXPECT_EQ(request.Header("If-Range"), c.IfRangeSent);
    ASSERT_FALSE(seen.empty());
    // The first report comes from the kept bytes, before the server has decided. It is therefore
    // cutAt also in the rows where the file is then sent from the start and ResumedFrom is 0.
    EXPECT_EQ(seen.front(), c.RangeSent.empty() ? 0 : cutAt);
    EXPECT_EQ(seen.back(), static_cast<int64_t>(body.size()));
    EXPECT_FALSE(Exists(Partial()));
    EXPECT_FALSE(Exists(Partial() + ".validators"));
    // A finished file would satisfy the next case without any request.
    std::filesystem::remove(fFile);
  }
}

// A partial file is flushed with its validators, which record how many of its bytes are on the
// disk: after an interruption that is the whole file.
TEST_F(DownloadTest, AnInterruptedDownloadRecordsTheBytesThatReachedTheDisk) {
  const std::string body = Pattern(300000, 6);
  fServer.ServeFile("/files/a.zip", {body, "\"v1\"", "", true, 100005, false});
  auto api = Api();
  EXPECT_FALSE(RVTest::ErrorOf([&] { api->FileGet(fServer.Url("files/a.zip"), fFile, 300000, nullptr); }).empty());
  const std::optional<TRVDownloadValidators> kept =
      TRVDownloadValidators::FromText(RVTest::ReadFile(Partial() + ".validators"));
  ASSERT_TRUE(kept);
  // The count recorded equals the bytes sent before the cut, to the last byte, so nothing that
  // arrived has to be fetched twice.
  EXPECT_EQ(kept->Durable, 100005);
  EXPECT_EQ(std::filesystem::file_size(Partial()), 100005u);
  EXPECT_EQ(kept->Url, fServer.Url("files/a.zip"));
  EXPECT_EQ(kept->Size, 300000);
  EXPECT_EQ(kept->IfRange(), "\"v1\"");
}

// After a power cut a partial file may be longer than what reached the disk whole (here zeros at
// its end, where the data never arrived): the resume continues after the bytes that its
// validators record, and the download is whole and right the first time.
TEST_F(DownloadTest, AResumeStartsAfterTheBytesKnownToBeOnTheDisk) {
  const std::string body = Pattern(300000, 7);
  // The file is 150000 bytes long, but just the first 100000 are right. Resuming at its length
  // would leave 50000 zeros in the middle of the result and the hash would not match.
  RVTest::WriteFile(Partial(), body.substr(0, 100000) + std::string(50000, '\0'));
  // The last figure is the number of bytes known to be on the disk. It, and not the file's length,
  // decides where the resume starts.
  TRVDownloadValidators validators{fServer.Url("files/a.zip"), 300000, "\"v1\"", "", 100000};
  RVTest::WriteFile(Partial() + ".validators", validators.ToText());
  fServer.ServeFile("/files/a.zip", {body, "\"v1\"", "", true, -1, false});
  auto api = Api();
  const TRVDownloadResult result = api->FileGet(fServer.Url("files/a.zip"), fFile, 300000, nullptr);
  EXPECT_EQ(result.ResumedFrom, 100000);
  EXPECT_EQ(result.Sha256, Sha256Of(body));
  EXPECT_TRUE(RVTest::ReadFile(fFile) == body);
  ASSERT_EQ(fServer.RequestsTo("/files/a.zip").size(), 1u);
  EXPECT_EQ(fServer.RequestsTo("/files/a.zip")[0].Header("Range"), "bytes=100000-");
}

// The validators file is read strictly: anything else than its own form starts the download
// afresh, never from a guess.
TEST(DownloadValidators, OnlyTheirOwnFormIsRead) {
  const TRVDownloadValidators v{"https://h/a.zip", 5000, "\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT", 4096};
  const std::optional<TRVDownloadValidators> back = TRVDownloadValidators::FromText(v.ToText());
  ASSERT_TRUE(back);
  // Compared as text, which covers all fields at once and shows that reading and writing again
  // changes nothing.
  EXPECT_EQ(back->ToText(), v.ToText());
  // Besides the texts that are no record at all and the two marked ones, there is a negative
  // count, a size given as a string and a record without its closing brace. Any one of these must
  // be enough to refuse the whole text.
  for (const std::string text :
       {"", "[]", "{\"url\":\"https://h/a.zip\",\"size\":5000,\"etag\":\"\\\"v1\\\"\",\"last-modified\":\"\"}",  // no count
        "{\"url\":\"u\",\"size\":5000,\"etag\":\"e\",\"last-modified\":\"\",\"durable\":5001}",  // more than the file
        "{\"url\":\"u\",\"size\":5000,\"etag\":\"e\",\"last-modified\":\"\",\"durable\":-1}",
        "{\"url\":\"u\",\"size\":\"5000\",\"etag\":\"e\",\"last-modified\":\"\",\"durable\":1}",
        "{\"url\":\"u\",\"size\":5000,\"etag\":\"e\",\"last-modified\":\"\",\"durable\":1"})
    EXPECT_FALSE(TRVDownloadValidators::FromText(text)) << text;
}

// A server that sends a byte now and then does not hold a download for ever: below the rate floor
// for a whole window it fails and says why, and what arrived is resumed by the next attempt.
TEST_F(DownloadTest, ADownloadBelowTheRateFloorFailsAndIsResumedLater) {
  // Pins the values used outside the tests, since the test itself sets smaller ones below.
  EXPECT_EQ(TRVServerAPI::MinDownloadRate, 1024);
  EXPECT_EQ(TRVServerAPI::MinDownloadRateWindow, 30s);
  const std::string body = Pattern(200000, 8);
  RVTest::ServedFile trickle{body, "\"v1\"", "", true, -1, false};
  // From there about 10 bytes a second arrive, far below the floor of 20000 set here, while the
  // first 50000 come fast enough to pass it.
  trickle.SlowAfter = 50000;  // then one byte every 100 ms
  fServer.ServeFile("/files/a.zip", trickle);
  auto api = Api();
  // Small figures for the test: 20000 bytes a second over one second.
  api->SetMinDownloadRate(20000, 1s);
  const std::string message =
      RVTest::ErrorOf([&] { api->FileGet(fServer.Url("files/a.zip"), fFile, 200000, nullptr); });
  EXPECT_EQ(message, "the server sent less than 20000 bytes per second for 1 s");
  ASSERT_TRUE(Exists(Partial()));
  // Read from the disk instead of expected as a fixed number, because how many slow bytes came in
  // before the failure depends on timing. All of the fast part has to be there.
  const auto kept = static_cast<int64_t>(std::filesystem::file_size(Partial()));
  EXPECT_GE(kept, 50000);
  EXPECT_LT(kept, 200000);

  fServer.ClearRequests();
  fServer.ServeFile("/files/a.zip", {body, "\"v1\"", "", true, -1, false});
  const TRVDownloadResult result = api->FileGet(fServer.Url("files/a.zip"), fFile, 200000, nullptr);
  // The second attempt uses the same client with the low floor still set, and continues exactly at
  // the kept count; the server now sends at full speed.
  EXPECT_EQ(result.ResumedFrom, kept);
  EXPECT_EQ(result.Sha256, Sha256Of(body));
  ASSERT_EQ(fServer.RequestsTo("/files/a.zip").size(), 1u);
  EXPECT_EQ(fServer.RequestsTo("/files/a.zip")[0].Header("Range"), "bytes=" + std::to_string(kept) + "-");
}

// The repair's ranges have the same floor.
TEST_F(DownloadTest, ARangeBelowTheRateFloorFails) {
  const std::string body = Pattern(200000, 9);
  RVTest::ServedFile trickle{body, "\"v1\"", "", true, -1, false};
  // The range asks for 100000 bytes, of which 20000 come quickly. At 10 bytes a second the other
  // 80000 would take more than two hours.
  trickle.SlowAfter = 20000;
  fServer.ServeFile("/files/a.zip", trickle);
  auto api = Api();
  api->SetMinDownloadRate(20000, 1s);
  const std::string message = RVTest::ErrorOf([&] {
    // The figures are the offset, the number of bytes wanted and the size of the whole file. The
    // sink throws the data away, since only the failure matters.
    api->FileGetRange(fServer.Url("files/a.zip"), 0, 100000, 200000, [](const void*, size_t) {});
  });
  EXPECT_EQ(message, "the server sent less than 20000 bytes per second for 1 s");
}

TEST_F(DownloadTest, APartialFileOfAnotherDownloadIsNotResumed) {
  const std::string body = Pattern(5000, 3);
  // If these four bytes were taken as the file's beginning, the result would start with them and
  // the request would carry a range from 4.
  RVTest::WriteFile(Partial(), "junk");
  RVTest::WriteFile(Partial() + ".validators",
                    R"({"url":"https://elsewhere/a.zip","size":5000,"etag":"\"v1\"","last-modified":""})");
  fServer.ServeFile("/files/a.zip", {body, "\"v1\"", "", true, -1, false});
  auto api = Api();
  const TRVDownloadResult result = api->FileGet(fServer.Url("files/a.zip"), fFile, 5000, nullptr);
  EXPECT_EQ(result.ResumedFrom, 0);
  EXPECT_TRUE(RVTest::ReadFile(fFile) == body);
  EXPECT_EQ(fServer.RequestsTo("/files/a.zip")[0].Header("Range"), "");
  // A file of the listed size already there is taken as it is, without a request.
  fServer.ClearRequests();
  const TRVDownloadResult again = api->FileGet(fServer.Url("files/a.zip"), fFile, 5000, nullptr);
  // No reply brought this hash, so it was worked out from the file on the disk. The caller can
  // therefore still notice a file that has the right size but the wrong content.
  EXPECT_EQ(again.Sha256, Sha256Of(body));
  EXPECT_TRUE(fServer.Requests().empty());
}

TEST_F(DownloadTest, AnEndlessDownloadStopsAtTheListedSizeWithBoundedMemory) {
  RVTest::ServedFile endless;
  endless.Body = "PK";
  endless.Endless = true;
  fServer.ServeFile("/files/endless.zip", endless);
  auto api = Api();
  // Up to 64 MiB go by before the download is stopped, yet the peak may grow by less than 16 MiB,
  // so the data has to be written out as it comes and not be gathered in memory.
  const int64_t peakBefore = PeakMemory();
  const std::string message = RVTest::ErrorOf(
      [&] { api->FileGet(fServer.Url("files/endless.zip"), fFile, 64 * kMiB, nullptr); });
  EXPECT_EQ(message, "the server sent more than the listed " + std::to_string(64 * kMiB) + " bytes");
  if (RVTest::kMemoryIsMeasurable) EXPECT_LT(PeakMemory() - peakBefore, int64_t(16) << 20);
  EXPECT_FALSE(Exists(fFile));
  EXPECT_FALSE(Exists(Partial()));  // what it sent is of no use to a resume
}

TEST_F(DownloadTest, StopsWhenAbortedAndKeepsWhatArrived) {
  const std::string body = Pattern(9 * kMiB);
  fServer.ServeFile("/files/big.zip", {body, "\"v1\"", "", true, -1, false});
  auto api = Api();
  std::atomic<bool> abort{false};
  // Stopped at the first report of 2 MiB or more (reports also come as time passes, so which one
  // that is depends on the machine's speed).
  int64_t reportedAtAbort = -1;
  const std::string message = RVTest::ErrorOf([&] {
    api->FileGet(fServer.Url("files/big.zip"), fFile, static_cast<int64_t>(body.size()), [&](int64_t aBytes) {
      // The second condition keeps the first matching count, as further reports may follow before
      // the stop takes effect.
      if (aBytes >= 2 * kMiB && reportedAtAbort < 0) {
        reportedAtAbort = aBytes;
        abort = true;
      }
    }, &abort);
  });
  EXPECT_EQ(message, "the download was stopped");
  ASSERT_GE(reportedAtAbort, 2 * kMiB);
  // Every byte reported is kept.
  const auto kept = std::filesystem::file_size(Partial());
  // More than the reported count may be kept, because data can still arrive between the report and
  // the stop.
  EXPECT_GE(static_cast<int64_t>(kept), reportedAtAbort);
  EXPECT_LT(kept, body.size());
  // The kept bytes have to be the beginning of the file without a gap, or the resume below would
  // continue from a broken start.
  EXPECT_TRUE(RVTest::ReadFile(Partial()) == body.substr(0, kept));
  abort = false;
  const TRVDownloadResult result = api->FileGet(fServer.Url("files/big.zip"), fFile, static_cast<int64_t>(body.size()), nullptr);
  EXPECT_EQ(result.ResumedFrom, static_cast<int64_t>(kept));
  EXPECT_EQ(result.Sha256, Sha256Of(body));
}

// While the body still arrives, the partial file is flushed in steps of 32 MiB and its validators
// record it, so that a crash in the middle of a long download loses at most about a step.
TEST_F(DownloadTest, ALongDownloadIsRecordedOnTheDiskWhileItRuns) {
  const std::string body = Pattern(40 * kMiB, 7);
  RVTest::ServedFile file{body, "\"v1\"", "", true, -1, false};
  // Slowing down after 36 MiB leaves the download beyond the first step of 32 MiB but short of the
  // end of 40 MiB, so a record seen now was written while it ran.
  file.SlowAfter = 36 * kMiB;  // then a byte every 100 ms: the download runs on until stopped
  fServer.ServeFile("/files/big.zip", file);
  auto api = Api();
  std::atomic<bool> abort{false};
  int64_t durableSeen = -1, reportedThen = -1;
  int slowReports = 0;
  const std::string message = RVTest::ErrorOf([&] {
    api->FileGet(fServer.Url("files/big.zip"), fFile, static_cast<int64_t>(body.size()), [&](int64_t aBytes) {
      if (aBytes < static_cast<int64_t>(36 * kMiB)) return;
      // Reads the record from the disk during the download, as a launcher started after a crash
      // would find it. It may be absent or still show an older count, so the check is repeated
      // with each report.
      const auto kept = TRVDownloadValidators::FromText(RVTest::ReadFile(Partial() + ".validators"));
      if (kept && kept->Durable >= static_cast<int64_t>(32 * kMiB)) {
        durableSeen = kept->Durable;
        reportedThen = aBytes;
        abort = true;
      }
      if (++slowReports > 2000) abort = true;  // never recorded: ends the test
    }, &abort);
  });
  EXPECT_EQ(message, "the download was stopped");
  ASSERT_GE(durableSeen, static_cast<int64_t>(32 * kMiB));
  // The record may lag behind what has arrived but must not run ahead of it, or a resume would
  // skip bytes that are not there.
  EXPECT_LE(durableSeen, reportedThen);
  // Stopped: everything that arrived is recorded, and it is the body's beginning.
  const auto kept = TRVDownloadValidators::FromText(RVTest::ReadFile(Partial() + ".validators"));
  ASSERT_TRUE(kept);
  // A stop records the rest too: the count is now the length of the file and no longer the last
  // step.
  EXPECT_EQ(kept->Durable, static_cast<int64_t>(std::filesystem::file_size(Partial())));
  EXPECT_TRUE(RVTest::ReadFile(Partial()) == body.substr(0, static_cast<size_t>(kept->Durable)));
}

TEST_F(DownloadTest, ProgressErrorsReachTheCaller) {
  fServer.Serve("/files/a.zip", Pattern(5 * kMiB));
  auto api = Api();
  std::vector<int64_t> reports;
  // The error is thrown inside the progress callback at the second report and has to come out of
  // FileGet with its own text, not as some failure of the transfer.
  EXPECT_EQ(RVTest::ErrorOf([&] {
    api->FileGet(fServer.Url("files/a.zip"), fFile, 5 * kMiB, [&](int64_t aBytes) {
      reports.push_back(aBytes);
      if (reports.size() == 2) throw ERVError("stop");
    });
  }), "stop");
  // The download ends at the error: a report after it (the last, for what arrived) counts no byte
  // more than the one that failed.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_LT(reports[1], 5 * kMiB);
  for (size_t i = 2; i < reports.size(); ++i) EXPECT_EQ(reports[i], reports[1]);
}

// With mirrors a range goes to the next source when one fails before its first byte, and the
// result names each switch; one that fails after bytes arrived ends the range (the caller
// retries it), and the sources that failed are asked last from then on.
TEST_F(DownloadTest, ARangeGoesToTheNextMirrorOnlyBeforeItsFirstByte) {
  const std::string body = Pattern(100000, 3);
  std::string closed;
  {
    RVTest::HttpsServer gone;
    closed = gone.Url("pub/");
  }
  RVTest::HttpsServer cut, good;
  cut.ServeFile("/pub/a.zip", {.Body = body, .ETag = "\"v1\"", .CutAfter = 1000});
  good.ServeFile("/pub/a.zip", {.Body = body, .ETag = "\"v1\""});
  // Each test server has its own CA, so both certificates are put into one bundle. The closed
  // server needs none, as no connection to it gets as far as a certificate.
  RVTest::WriteFile(fFolder / "ca.pem", RVTest::ReadFile(cut.CaBundle()) + RVTest::ReadFile(good.CaBundle()));
  const auto host = [](const RVTest::HttpsServer& aServer) { return TRVServerAPI::HostOf(aServer.BaseUrl()); };

  struct TCase {
    const char* Label;
    std::vector<const RVTest::HttpsServer*> Mirrors;  // after the closed primary
    bool Served;
    size_t Switches;
  };
  const TCase cases[] = {{"the next mirror serves it", {&good}, true, 1},
                         {"a mirror cuts the range after bytes arrived", {&cut, &good}, false, 1}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    good.ClearRequests();
    std::string setting = closed;
    // The setting is a list of bases separated by semicolons with the primary first. Here the
    // primary is the closed port, so the first source fails in both cases.
    for (const RVTest::HttpsServer* mirror : c.Mirrors) setting += ";" + mirror->Url("pub/");
    // A new client for each case, as the order of the sources changes with their failures and
    // would otherwise carry over.
    TRVServerAPI api(setting, "Launcher", fFolder / "ca.pem");
    std::string received;
    const auto sink = [&](const void* aData, size_t aCount) { received.append(static_cast<const char*>(aData), aCount); };
    if (c.Served) {
      // The address names the primary although a mirror answers: the client puts the mirror's base
      // in place of the primary's and keeps the rest, "a.zip".
      const TRVServerAPI::TRangeResult result = api.FileGetRange(closed + "a.zip", 5000, 20000, 100000, sink);
      EXPECT_TRUE(result.Served);
      EXPECT_EQ(received, body.substr(5000, 20000));
      ASSERT_EQ(result.Switches.size(), c.Switches);
      // Searching backwards from position 0 finds the text only at the very start, so this
      // compares the beginning of the line; the reason in the brackets differs between systems and
      // is left open.
      EXPECT_EQ(result.Switches[0].rfind("\"" + TRVServerAPI::HostOf(closed) + "\" failed (", 0), 0u) << result.Switches[0];
      EXPECT_TRUE(result.Switches[0].ends_with("); going on from \"" + host(good) + "\"")) << result.Switches[0];
    } else {
      const std::string message = RVTest::ErrorOf([&] { api.FileGetRange(closed + "a.zip", 5000, 20000, 100000, sink); });
      EXPECT_FALSE(message.empty());
      // These 1000 bytes have already gone to the sink and cannot be taken back. Going on with the
      // next mirror would send the range's beginning a second time, so the call fails and "good"
      // is not asked.
      EXPECT_EQ(received.size(), 1000u);
      EXPECT_TRUE(good.RequestsTo("/pub/a.zip").empty());
    }
    // Whatever failed is asked last now, in the order in which it failed.
    std::vector<std::string> order;
    // In the second case "good" has not failed and moves to the front, followed by the primary,
    // which failed first, and then "cut".
    for (const TRVServerAPI::TSource& source : api.DownloadSources(closed + "a.zip")) order.push_back(source.Host);
    const std::vector<std::string> expected =
        c.Served ? std::vector<std::string>{host(good), TRVServerAPI::HostOf(closed)}
                 : std::vector<std::string>{host(good), TRVServerAPI::HostOf(closed), host(cut)};
    EXPECT_EQ(order, expected);
  }
}

// ---- a busy server ----

namespace {

// The waits that a policy was asked for, without waiting.
struct TRecordedWaits {
  // Guards Total, so that a wait may be added on another thread than the one that reads the sum.
  std::mutex Lock;
  std::chrono::milliseconds Total{0};
  std::chrono::milliseconds Spent() {
    std::lock_guard<std::mutex> guard(Lock);
    return Total;
  }
};

// Retry-After dates are read against 2026-01-01 00:00:00 UTC.
const std::chrono::system_clock::time_point kPolicyNow =
    std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);

// Makes the waits exact and instant: no jitter, a sleep that only adds up what it was asked for,
// and a clock that stands still. The policy shares the record, so it stays alive as long as any
// copy of the policy does.
TRVBusyPolicy RecordingPolicy(const std::shared_ptr<TRecordedWaits>& aWaits) {
  TRVBusyPolicy policy;
  policy.Jitter = 0;
  policy.Sleep = [aWaits](std::chrono::milliseconds aTime, const std::atomic<bool>*) {
    std::lock_guard<std::mutex> guard(aWaits->Lock);
    aWaits->Total += aTime;
    return true;
  };
  policy.Now = [] { return kPolicyNow; };
  return policy;
}

// The ways in which a request goes wrong. All but NotFound count as trouble that may pass, for
// which the client asks again.
enum class TTrouble { Busy, BusyRetryAfter, TooMany, Reset, Stall, NotFound };

// The first aTimes requests to aPath meet aTrouble; the later ones the route as it was.
void Trouble(RVTest::HttpsServer& aServer, const std::string& aPath, TTrouble aTrouble, int aTimes) {
  // Takes the present route before replacing it, so the path has to be served before this is
  // called. The aServer reference also has to outlive the route.
  const RVTest::HttpsServer::Handler good = aServer.Route(aPath);
  // Shared and atomic, because copies of the handler must count together and requests may be
  // handled on different threads.
  auto count = std::make_shared<std::atomic<int>>(0);
  aServer.Handle(aPath, [&aServer, good, count, aTrouble, aTimes](const httplib::Request& aRequest,
                                                                  httplib::Response& aResponse) {
    // With aTimes = 1 the first request counts to 1 and meets the trouble, the second counts to 2
    // and gets the good route. A negative number skips the count, so the trouble lasts for good.
    if (aTimes >= 0 && ++*count > aTimes) return good(aRequest, aResponse);
    switch (aTrouble) {
      case TTrouble::Busy: aResponse.status = 503; break;
      case TTrouble::BusyRetryAfter:
        aResponse.status = 503;
        aResponse.set_header("Retry-After", "7");
        break;
      case TTrouble::TooMany:
        aResponse.status = 429;
        // Five seconds after kPolicyNow; the wait is exact only because the policy's clock is
        // fixed at that moment.
        aResponse.set_header("Retry-After", "Thu, 01 Jan 2026 00:00:05 GMT");
        break;
      case TTrouble::Reset:
        // The headers, then the connection drops.
        aResponse.status = 200;
        // Promises 1000 bytes and then refuses to provide any, so the client sees a good status
        // followed by a broken body.
        aResponse.set_content_provider(1000, "application/octet-stream",
                                       [](size_t, size_t, httplib::DataSink&) { return false; });
        break;
      // Longer than the client's own limits in BusyApi, so the client is the one to give up and
      // the 503 comes too late to count.
      case TTrouble::Stall:
        // The client gives up first (its time limit, its rate floor).
        aServer.Sleep(std::chrono::seconds(3));
        aResponse.status = 503;
        break;
      case TTrouble::NotFound: aResponse.status = 404; break;
    }
  });
}

struct TBusyCase {
  const char* Label;
  TTrouble Trouble;
  bool Retried;
  std::chrono::seconds Wait;  // before the second request
};
// Without a Retry-After header the wait is the policy's first one, 1 s. With one, the server's
// figure is used, given as seconds or as a date.
const TBusyCase kBusyCases[] = {
    {"503", TTrouble::Busy, true, 1s},
    {"503 with Retry-After in seconds", TTrouble::BusyRetryAfter, true, 7s},
    {"429 with Retry-After as a date", TTrouble::TooMany, true, 5s},
    {"a connection reset in the reply", TTrouble::Reset, true, 1s},
    {"a stall", TTrouble::Stall, true, 1s},
    {"404", TTrouble::NotFound, false, 0s},
};

// The list, a manifest or an archive, fetched as the launcher fetches them; what it got or the
// failure, and the wait lines.
enum class TResource { List, Manifest, Archive };

struct TFetched {
  std::string Body;
  std::string Failure;
  std::vector<std::string> Lines;
};

// Adds clients that record their waits and a way to fetch a list, a manifest or an archive through
// one call, so that the same table of troubles can be run over all three.
class BusyServerTest : public DownloadTest {
protected:
  std::shared_ptr<TRecordedWaits> fWaits = std::make_shared<TRecordedWaits>();

  std::unique_ptr<TRVServerAPI> BusyApi(const std::string& aSetting, const std::string& aCaBundle) {
    auto api = std::make_unique<TRVServerAPI>(aSetting, "Launcher", aCaBundle);
    api->SetBusyPolicy(RecordingPolicy(fWaits));
    // These limits turn a stalled request into a failure quickly: 500 ms for the whole list, and
    // for files less than 1000 bytes a second over 300 ms. Both are well under the 3 s that the
    // stalling route sleeps.
    api->SetFileListTimeLimit(500ms);
    api->SetMinDownloadRate(1000, 300ms);
    return api;
  }

  // Hides the simpler Fetch of the base fixture. A list goes through the queue and has to be
  // pumped for; the other two run on the calling thread. Both ways end in the same record of body,
  // failure and wait lines.
  TFetched Fetch(TRVServerAPI& aApi, TResource aResource, const std::string& aListedUrl, int64_t aSize) {
    TFetched fetched;
    if (aResource == TResource::List) {
      bool finished = false;
      // The reader is named by its type to choose that form of the call. The last argument
      // receives the lines about waiting, which the test compares later.
      aApi.FileListGet(
          TRVReplyReader([&](std::string&& aBody) -> TRVProc {
            return [&, body = std::move(aBody)] {
              fetched.Body = body;
              finished = true;
            };
          }),
          [&](const std::string& aMessage) {
            fetched.Failure = aMessage;
            finished = true;
          },
          [&](const std::string& aLine) { fetched.Lines.push_back(aLine); });
      EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return finished; }, 60s));
      return fetched;
    }
    // The file of the case before may have the listed size, and then it would be taken without
    // asking the server at all.
    RVFiles::DeleteFile(fFile);
    fetched.Failure = RVTest::ErrorOf([&] {
      // WithSources chooses the source, waits and tries again; the function given to it makes a
      // single attempt at the source it is handed. FileGet on its own would fail at the first 503.
      aApi.WithSources(aListedUrl, nullptr, [&](const std::string& aLine) { fetched.Lines.push_back(aLine); },
                       [&](const TRVServerAPI::TSource& aSource) {
                         // The listed address is passed in any case. The last argument names a
                         // mirror's address and is left empty when the source is the listed
                         // address itself.
                         aApi.FileGet(aListedUrl, fFile, aSize, nullptr, nullptr,
                                      aSource.Url == aListedUrl ? std::string() : aSource.Url);
                       });
    });
    // Read only after a success, as a failed download leaves no target file.
    if (fetched.Failure.empty()) fetched.Body = RVTest::ReadFile(fFile);
    return fetched;
  }
};

struct TResourceCase {
  const char* Label;
  TResource Resource;
  std::string Path;  // on the server
  std::string Body;
};

std::vector<TResourceCase> Resources() {
  return {{"the list", TResource::List, "/api/sm_files", R"([{"name":"Stonemoor Alpha r300.zip"}])"},
          {"a manifest", TResource::Manifest, "/api/m.json", R"({"version":1,"files":[]})"},
          {"an archive", TResource::Archive, "/api/a.zip", Pattern(50000, 7)}};
}

// The files get a strong ETag, so an attempt that breaks off after some bytes can be resumed; the
// list is served as plain JSON.
void ServeResource(RVTest::HttpsServer& aServer, const TResourceCase& aResource) {
  if (aResource.Resource == TResource::List)
    aServer.Serve(aResource.Path, aResource.Body, "application/json");
  else
    aServer.ServeFile(aResource.Path, {.Body = aResource.Body, .ETag = "\"v1\""});
}

}  // namespace

// Runs three resources through six troubles. After one bad reply the second request must succeed,
// with exactly the wait of the table between them, while a 404 is final: one request, no wait and
// no line.
TEST_F(BusyServerTest, ABusyServerIsAskedAgainAfterAWaitAndOtherFailuresAreNot) {
  for (const TResourceCase& resource : Resources()) {
    for (const TBusyCase& c : kBusyCases) {
      SCOPED_TRACE(std::string(resource.Label) + ", " + c.Label);
      fWaits->Total = 0ms;
      fServer.ClearRequests();
      ServeResource(fServer, resource);
      // Wraps the route that was set up just before, so these two calls cannot change places.
      Trouble(fServer, resource.Path, c.Trouble, 1);
      // A new client for each case, so that no server is still held to be busy or failed from the
      // case before.
      auto api = BusyApi(fServer.Url("api/"), fServer.CaBundle());
      const TFetched fetched = Fetch(*api, resource.Resource, fServer.Url(resource.Path),
                                     static_cast<int64_t>(resource.Body.size()));
      if (c.Retried) {
        EXPECT_EQ(fetched.Failure, "");
        EXPECT_EQ(fetched.Body, resource.Body);
        EXPECT_EQ(fServer.RequestsTo(resource.Path).size(), 2u);
        // The exact sum shows that the client waited once and for the time the server asked for, 7
        // s or 5 s, and not for its own first wait on top.
        EXPECT_EQ(fWaits->Spent(), std::chrono::milliseconds(c.Wait));
        ASSERT_FALSE(fetched.Lines.empty());
        // The line is compared with the function that makes it and then with the written text, so
        // a change of the wording is noticed too.
        EXPECT_EQ(fetched.Lines.front(), TRVServerAPI::WaitLine(c.Wait));
        EXPECT_EQ(fetched.Lines.front(), "The update server is busy; trying again in " +
                                             std::to_string(c.Wait.count()) + " s");
      } else {
        EXPECT_NE(fetched.Failure.find("404"), std::string::npos) << fetched.Failure;
        EXPECT_EQ(fServer.RequestsTo(resource.Path).size(), 1u);
        EXPECT_EQ(fWaits->Spent(), 0ms);
        EXPECT_TRUE(fetched.Lines.empty());
      }
    }
  }
}

// While another source is free there is no reason to wait. The busy primary is asked once, its
// Retry-After of 7 s is not sat out, and the mirror delivers the same body.
TEST_F(BusyServerTest, AMirrorThatIsNotBusyServesAtOnce) {
  RVTest::HttpsServer mirror;
  RVTest::WriteFile(fFolder / "ca.pem", RVTest::ReadFile(fServer.CaBundle()) + RVTest::ReadFile(mirror.CaBundle()));
  for (const TResourceCase& resource : Resources()) {
    SCOPED_TRACE(resource.Label);
    fWaits->Total = 0ms;
    fServer.ClearRequests();
    ServeResource(fServer, resource);
    Trouble(fServer, resource.Path, TTrouble::BusyRetryAfter, -1);  // busy for good
    ServeResource(mirror, resource);
    // Two bases in one setting, and a bundle that holds the roots of both servers.
    auto api = BusyApi(fServer.Url("api/") + ";" + mirror.Url("api/"), fFolder / "ca.pem");
    const TFetched fetched =
        Fetch(*api, resource.Resource, fServer.Url(resource.Path), static_cast<int64_t>(resource.Body.size()));
    EXPECT_EQ(fetched.Failure, "");
    EXPECT_EQ(fetched.Body, resource.Body);
    EXPECT_EQ(fServer.RequestsTo(resource.Path).size(), 1u);
    EXPECT_EQ(fWaits->Spent(), 0ms);
  }
}

TEST_F(BusyServerTest, WaitsEndWithinTheBudgetAndTheFailureNamesTheServerError) {
  for (const TResourceCase& resource : Resources()) {
    SCOPED_TRACE(resource.Label);
    fWaits->Total = 0ms;
    fServer.ClearRequests();
    ServeResource(fServer, resource);
    Trouble(fServer, resource.Path, TTrouble::BusyRetryAfter, -1);
    auto api = BusyApi(fServer.Url("api/"), fServer.CaBundle());
    TRVBusyPolicy policy = RecordingPolicy(fWaits);
    // The waits are counted before they begin: 7 and 14 fit into 20 s, 21 would not. So there are
    // three requests and 14 s of waiting, and the last 503 is what the caller gets to see.
    policy.CheckBudget = policy.DownloadBudget = 20s;  // two waits of 7 s; a third would pass it
    api->SetBusyPolicy(policy);
    const TFetched fetched =
        Fetch(*api, resource.Resource, fServer.Url(resource.Path), static_cast<int64_t>(resource.Body.size()));
    EXPECT_NE(fetched.Failure.find("503"), std::string::npos) << fetched.Failure;
    EXPECT_EQ(fServer.RequestsTo(resource.Path).size(), 3u);
    EXPECT_EQ(fWaits->Spent(), 14s);
  }
}

TEST_F(BusyServerTest, AStopEndsTheWait) {
  fServer.ServeFile("/api/a.zip", {.Body = Pattern(1000, 1)});
  Trouble(fServer, "/api/a.zip", TTrouble::Busy, -1);
  auto api = std::make_unique<TRVServerAPI>(fServer.Url("api/"), "Launcher", fServer.CaBundle());
  TRVBusyPolicy policy;  // the real sleep
  // Ten minutes for a single wait: unless the stop cuts the sleep short, the test does not end in
  // any useful time.
  policy.FirstWait = policy.LongestWait = policy.DownloadBudget = 600s;
  api->SetBusyPolicy(policy);
  std::atomic<bool> stop{false};
  const std::string url = fServer.Url("api/a.zip");
  std::thread stopper;
  const std::string failure = RVTest::ErrorOf([&] {
    api->WithSources(url, &stop,
                     [&](const std::string& aLine) {
                       // The stop is given when the first wait is announced, from another thread
                       // as a user's click would be. The joinable check allows one thread only;
                       // assigning to a thread that is still joinable ends the program.
                       if (TRVServerAPI::IsWaitLine(aLine) && !stopper.joinable())
                         stopper = std::thread([&stop] { stop = true; });
                     },
                     [&](const TRVServerAPI::TSource&) { api->FileGet(url, fFile, 1000, nullptr, &stop); });
  });
  // The thread writes to stop, so it has to be finished before stop goes out of scope. If no line
  // ever came, there is nothing to join.
  if (stopper.joinable()) stopper.join();
  // The failure still names the server's error and not the stop, and no second request follows the
  // broken-off wait.
  EXPECT_NE(failure.find("503"), std::string::npos) << failure;
  EXPECT_EQ(fServer.RequestsTo("/api/a.zip").size(), 1u);
}

TEST(RetryAfter, SecondsAndHttpDates) {
  struct TCase {
    const char* Value;
    std::optional<std::chrono::seconds> Wait;
  };
  // Blanks around the number are allowed, a huge number is cut to one day, 86400 s, and a date in
  // the past means no wait. Another time zone than GMT, a 32nd of January, a word or a negative
  // number give no value, which is not the same as 0 s.
  const TCase cases[] = {
      {"7", 7s},
      {" 120 ", 120s},
      {"0", 0s},
      {"99999999999", 86400s},
      {"Thu, 01 Jan 2026 00:00:05 GMT", 5s},
      {"Wed, 31 Dec 2025 23:00:00 GMT", 0s},  // past
      {"Thu, 01 Jan 2026 00:00:05 CET", std::nullopt},
      {"Thu, 32 Jan 2026 00:00:05 GMT", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(RVHttp::RetryAfterOf(c.Value, kPolicyNow), c.Wait);
  }
}

// ---- the list's validators and the publish between two requests ----

namespace {

// A route that answers "304 Not Modified" to its own ETag.
void ServeWithETag(RVTest::HttpsServer& aServer, const std::string& aPath, const std::string& aBody,
                   const std::string& aETag) {
  aServer.Handle(aPath, [aBody, aETag](const httplib::Request& aRequest, httplib::Response& aResponse) {
    // Set before the comparison, so the full reply and the 304 both carry the validators.
    aResponse.set_header("ETag", aETag);
    aResponse.set_header("Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT");
    if (aRequest.get_header_value("If-None-Match") == aETag) {
      aResponse.status = 304;
      return;
    }
    aResponse.status = 200;
    aResponse.set_content(aBody, "application/json");
  });
}

}  // namespace

// A 304 brings no body, so the client has to hand out the list and signature it kept on the disk.
// They pass through the same reader as fresh ones, so being kept excuses them neither from the
// expiry date nor from the signature.
TEST_F(DownloadTest, NotModifiedGivesTheKeptSignedListWhichIsCheckedAgain) {
  const RVCrypto::TRVEd25519KeyPair key = RVCrypto::Ed25519Generate();
  const std::string list = R"([{"name":"Stonemoor Alpha r300.zip"}])";
  const int64_t expires = 2000000000;
  ServeWithETag(fServer, "/api/sm_files", list, "\"list1\"");
  ServeWithETag(fServer, "/api/sm_files.sig", TRVListSignature::NewSigned(list, 5, expires, {key.PrivateKeyPem}).ToText(),
                "\"sig1\"");
  const std::string cacheFile = fFolder / TRVServerAPI::ListCacheFileName;
  // The reader checks the list as the launcher does, at aNow.
  const auto check = [&](const std::string& aCacheFile, int64_t aNow) {
    // A new client each time, as after a restart: only the cache file carries anything from one
    // check to the next.
    TRVServerAPI api(fServer.Url("api/"), "Launcher", fServer.CaBundle());
    api.SetListCacheFile(aCacheFile);
    std::string outcome;
    bool finished = false;
    api.SignedFileListGet(
        [&](std::string&& aList, std::string&& aSignature) -> TRVProc {
          try {
            RVListSignature::Check(aList, aSignature, {key.PublicKey}, aNow, 5);
          } catch (const ERVError& e) {
            // The refusal carries a procedure for the main thread, so a refused list can be told
            // from a failed request. The text is copied into it, because the exception is gone
            // when the procedure runs.
            throw ERVListRefused(e.what(), [&, why = std::string(e.what())] {
              outcome = "refused: " + why;
              finished = true;
            });
          }
          return [&, body = aList] {
            outcome = body;
            finished = true;
          };
        },
        [&](const std::string& aMessage) {
          outcome = "failed: " + aMessage;
          finished = true;
        });
    EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return finished; }, 60s));
    return outcome;
  };
  const int64_t now = expires - 100;
  EXPECT_EQ(check(cacheFile, now), list);
  // Nothing has been kept before the first check, so it has no validator to send.
  EXPECT_FALSE(fServer.Requests()[0].HasHeader("If-None-Match"));
  fServer.ClearRequests();
  // Started again: both requests carry the validators and are answered without a body.
  EXPECT_EQ(check(cacheFile, now), list);
  auto requests = fServer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("If-None-Match"), "\"list1\"");
  EXPECT_EQ(requests[0].Header("If-Modified-Since"), "Thu, 01 Jan 2026 00:00:00 GMT");
  EXPECT_EQ(requests[1].Header("If-None-Match"), "\"sig1\"");
  // The kept list has expired since: refused as a list sent in full would be (once more in full first).
  fServer.ClearRequests();
  // One second past the expiry. The kept pair is refused first, then list and signature are asked
  // for once more without validators, which makes four requests; the one at index 2 is the second
  // request for the list.
  EXPECT_EQ(check(cacheFile, expires + 1).rfind("refused: ", 0), 0u);
  requests = fServer.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[2].HasHeader("If-None-Match"));
  // A kept list that was tampered with fails its signature.
  std::string kept = RVTest::ReadFile(cacheFile);
  // The cache file holds the list in Base64, so the encoded form is what has to be found and
  // replaced.
  const std::string encoded = RVCrypto::Base64Encode(list);
  ASSERT_NE(kept.find(encoded), std::string::npos);
  // Only the list is exchanged. Its validators stay as they were, so the server still answers 304
  // and the changed list reaches the reader, whose signature check has to catch it.
  kept.replace(kept.find(encoded), encoded.size(), RVCrypto::Base64Encode(R"([{"name":"Stonemoor Alpha r999.zip"}])"));
  RVTest::WriteFile(cacheFile, kept);
  fServer.ClearRequests();
  EXPECT_EQ(check(cacheFile, now), list);  // refused, then asked once more in full
  EXPECT_EQ(fServer.Requests().size(), 4u);
  // A place where nothing can be kept: every check asks in full.
  const std::string nowhere = fFolder / "missing folder" + "/" + TRVServerAPI::ListCacheFileName;
  // The second round is the telling one: had anything been kept in the first, its request would
  // carry If-None-Match.
  for (int i = 0; i < 2; ++i) {
    fServer.ClearRequests();
    EXPECT_EQ(check(nowhere, now), list);
    EXPECT_FALSE(fServer.Requests()[0].HasHeader("If-None-Match"));
  }
}

// The first reply and the signature belong to different publishes, so the check refuses a pair
// that nobody has tampered with. Asking once more for both gives a matching pair, and the user
// sees no error.
TEST_F(ServerAPITest, AListAndASignatureOfTwoPublishesAreAskedForOnceMore) {
  const RVCrypto::TRVEd25519KeyPair key = RVCrypto::Ed25519Generate();
  const std::string first = R"([{"name":"Stonemoor Alpha r200.zip"}])";
  const std::string second = R"([{"name":"Stonemoor Alpha r300.zip"}])";
  // The publish happens between the first list request and its signature request.
  auto lists = std::make_shared<std::atomic<int>>(0);
  fServer.Handle("/api/sm_files", [lists, first, second](const httplib::Request&, httplib::Response& aResponse) {
    // The counter makes the first request get the old list and all later ones the new one.
    aResponse.set_content(++*lists == 1 ? first : second, "application/json");
  });
  fServer.Serve("/api/sm_files.sig", TRVListSignature::NewSigned(second, 6, 2000000000, {key.PrivateKeyPem}).ToText());
  auto api = Api();
  std::string outcome;
  bool finished = false;
  api->SignedFileListGet(
      [&](std::string&& aList, std::string&& aSignature) -> TRVProc {
        try {
          RVListSignature::Check(aList, aSignature, {key.PublicKey}, 1900000000, 0);
        } catch (const ERVError& e) {
          // Sets only finished and leaves the outcome as it was, so if the first refusal were
          // final, the comparison with the second list would fail.
          throw ERVListRefused(e.what(), [&] { finished = true; });
        }
        return [&, body = aList] {
          outcome = body;
          finished = true;
        };
      },
      [&](const std::string& aMessage) {
        outcome = "failed: " + aMessage;
        finished = true;
      });
  EXPECT_TRUE(fDispatcher.ProcessUntil([&] { return finished; }, 60s));
  EXPECT_EQ(outcome, second);
  // Two requests for each: the retry fetches list and signature together and does not reuse the
  // signature it already has.
  EXPECT_EQ(fServer.RequestsTo("/api/sm_files").size(), 2u);
  EXPECT_EQ(fServer.RequestsTo("/api/sm_files.sig").size(), 2u);
}
