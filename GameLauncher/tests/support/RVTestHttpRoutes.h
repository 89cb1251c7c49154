#pragma once
// The routes of the transport tests (http_test), served by an HTTPS server inside the test
// process on Linux and by rv-test-https-server for the Windows build run under Wine. This header
// needs no server library, so that a cross-built test can use the names and the bodies.
#include <cstddef>
#include <string>

namespace RVTest {

// Deterministic bytes, the same on every platform.
inline std::string HttpTestBody(size_t aSize, unsigned aSeed) {
  std::string body(aSize, '\0');
  unsigned state = 2463534242u + aSeed * 7919u;
  for (char& c : body) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state & 0xFF);
  }
  return body;
}

constexpr size_t kHttpTestSize = 300000;
// "/files/a.zip": HttpTestBody(kHttpTestSize, 1) with ETag kHttpTestETag and ranges served.
constexpr const char* kHttpTestETag = "\"v1\"";
constexpr const char* kHttpTestLastModified = "Tue, 15 Dec 2026 10:00:00 GMT";
// "/files/changed.zip": HttpTestBody(kHttpTestSize, 2), ETag "\"v2\"": a resume with
// If-Range kHttpTestETag gets the whole new file.
// "/files/missing.zip": 404. "/files/moved.zip": redirects to "/files/a.zip".
// "/files/away.zip": redirects to the same file over http://. "/files/loop.zip": redirects to itself.
// "/files/endless.zip": a body without end. "/files/cut.zip": HttpTestBody(kHttpTestSize, 3),
// the connection drops after kHttpTestCutAfter bytes. "/headers": the request's headers as
// "name: value" lines, names lower-cased. "/busy": 503 with "Retry-After: 7"; "/busy-date": 429
// with Retry-After kHttpTestLastModified. "/list.json": HttpTestJson() as JSON, compressed when
// the request accepts gzip.
constexpr long kHttpTestCutAfter = 100000;

// A file list's worth of JSON that compresses well.
inline std::string HttpTestJson() {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i)
    text += std::string(i ? "," : "") + "{\"name\":\"Stonemoor Alpha r" + std::to_string(i) + ".zip\",\"size\":1000}";
  return text + "]";
}

class HttpsServer;
void ServeHttpTestRoutes(HttpsServer& aServer);

}  // namespace RVTest
