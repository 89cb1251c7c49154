#pragma once
// An HTTPS server inside the test process, for every test that talks to "the update server".
//
//   RVTest::HttpsServer server;                              // listening when constructed
//   server.Serve("/api/sm_files", R"([{"name":"a r1.zip"}])", "application/json");
//   server.ServeStatus("/missing", 404);                     // "HTTP/1.1 404 Not Found"
//   server.ServeRedirect("/old", "/api/sm_files");
//   server.ServeDelayed("/slow", std::chrono::seconds(2), "body");
//   server.ServeHanging("/never");                           // no reply until the server stops
//   server.Handle("/custom", [](const httplib::Request&, httplib::Response& r) { ... });
//   server.ServeFile("/files/a.zip", {.Body = bytes, .ETag = "\"v1\"", .CutAfter = 1000});
//   TRVServerAPI api(server.Url("api/"), "Launcher", server.CaBundle());
//   ... server.Requests() / server.RequestsTo("/api/sm_files") for assertions.
//
// What it is:
// - cpp-httplib's SSLServer bound to 127.0.0.1 on a port the system picks (Port(), BaseUrl()).
// - Its certificate is made at construction with the OpenSSL API: a fresh EC key and a
//   self-signed CA, and a server certificate signed by that CA for IP 127.0.0.1 (and the name
//   localhost). The CA is written as PEM to a temporary file: CaBundle() is the path a client
//   trusts. Every server has its own CA, so a client given another server's CaBundle(), or the
//   system store, must refuse it.
// - Routes are GET routes on an exact path (a leading "/" is added when missing). Registering a
//   path again replaces its route; routes may be registered while the server runs.
//   Unregistered paths answer 404.
// - The reason phrase of a status line is the library's standard one for the code (404 "Not
//   Found", 418 "I'm a teapot", 503 "Service Unavailable"); the library cannot send others.
// - Range headers are left to the handlers: the server itself never cuts a reply to a range
//   (ServeFile is the route that answers them).
// - Every request is logged (method, path, headers, arrival and finish of the handler) before
//   its reply is sent, in order of arrival.
// - The destructor releases hanging and delayed handlers, stops the server, waits for its
//   threads and removes the CA file.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#ifdef _WIN32
// httplib.h brings in windows.h, whose macros would rename the program's own functions.
#undef CopyFile
#undef DeleteFile
#endif

namespace RVTest {

struct HttpsRequestRecord {
  std::string Method;
  std::string Path;      // without the query
  std::string Query;     // the raw text after "?", empty when none
  httplib::Headers Headers;  // case-insensitive multimap
  int RemotePort = 0;        // the client's port: requests over one connection share it
  std::chrono::steady_clock::time_point Arrived;   // the handler began
  std::chrono::steady_clock::time_point Finished;  // the handler returned (body not yet sent)

  // First value of a header, "" when absent.
  std::string Header(const std::string& aName) const;
  bool HasHeader(const std::string& aName) const { return Headers.count(aName) > 0; }
};

// A file as a download server keeps it, for ServeFile.
struct ServedFile {
  std::string Body;
  std::string ETag;          // sent as the ETag header and compared with If-Range; "" for none
  std::string LastModified;  // the same for the Last-Modified date
  bool Ranges = true;        // false: a server that ignores Range and always sends the whole file
  long CutAfter = -1;        // >= 0: each reply's connection drops after this many body bytes
  bool Endless = false;      // after Body, zero bytes without end (chunked, no length)
  long SlowAfter = -1;       // >= 0: after this many body bytes, one byte every 100 ms
  // When set, counts the body bytes handed to the connections, over every reply of the route.
  std::shared_ptr<std::atomic<int64_t>> Sent;
};

class HttpsServer {
public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int Port() const { return fPort; }
  // "https://127.0.0.1:<port>/"; on Windows "https://localhost:<port>/" (the same server).
  std::string BaseUrl() const;
  // BaseUrl() followed by aPath without its leading "/".
  std::string Url(const std::string& aPath) const;
  // Path of the PEM file holding this server's CA certificate.
  const std::string& CaBundle() const { return fCaFile; }

  // 200 (or aStatus) with a fixed body and Content-Type.
  void Serve(const std::string& aPath, std::string aBody,
             std::string aContentType = "application/octet-stream", int aStatus = 200);
  // A bare status with an optional text body.
  void ServeStatus(const std::string& aPath, int aStatus, std::string aBody = std::string());
  // A redirect to aTarget (absolute address, or a path on this server).
  void ServeRedirect(const std::string& aPath, const std::string& aTarget, int aStatus = 302);
  // Waits aDelay before answering like Serve (released early when the server stops).
  void ServeDelayed(const std::string& aPath, std::chrono::milliseconds aDelay, std::string aBody,
                    std::string aContentType = "application/json", int aStatus = 200);
  // Accepts the request and never answers until the server stops.
  void ServeHanging(const std::string& aPath);
  // A download: 200 with the whole file, or 206 with the part that "Range: bytes=<n>-" or
  // "bytes=<n>-<last>" asks for when ranges are served and If-Range (if sent) names the file's ETag
  // or date.
  void ServeFile(const std::string& aPath, ServedFile aFile);
  // Any handler; runs on one of the server's threads.
  void Handle(const std::string& aPath, Handler aHandler);
  // The handler registered on aPath (an empty one when there is none), to wrap in another.
  Handler Route(const std::string& aPath) const;

  // Sleeps up to aDelay, returning early when the server stops; true when the full time passed.
  // For handlers that wait.
  bool Sleep(std::chrono::milliseconds aDelay);

  // A copy of the log so far, in order of arrival.
  std::vector<HttpsRequestRecord> Requests() const;
  std::vector<HttpsRequestRecord> RequestsTo(const std::string& aPath) const;
  void ClearRequests();

private:
  static std::string NormalPath(const std::string& aPath);
  void Dispatch(const httplib::Request& aRequest, httplib::Response& aResponse);

  std::string fTempDir;
  std::string fCaFile;
  std::unique_ptr<httplib::SSLServer> fServer;
  std::thread fListener;
  int fPort = 0;

  mutable std::mutex fLock;
  std::condition_variable fStopping;
  bool fStopped = false;
  std::map<std::string, Handler> fRoutes;
  std::vector<HttpsRequestRecord> fLog;
};

}  // namespace RVTest
