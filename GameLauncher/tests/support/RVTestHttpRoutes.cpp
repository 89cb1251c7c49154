#include "RVTestHttpRoutes.h"

#include "RVTestHttpsServer.h"

namespace RVTest {

void ServeHttpTestRoutes(HttpsServer& aServer) {
  ServedFile file;
  file.Body = HttpTestBody(kHttpTestSize, 1);
  file.ETag = kHttpTestETag;
  file.LastModified = kHttpTestLastModified;
  aServer.ServeFile("/files/a.zip", file);
  ServedFile changed;
  changed.Body = HttpTestBody(kHttpTestSize, 2);
  changed.ETag = "\"v2\"";
  aServer.ServeFile("/files/changed.zip", changed);
  aServer.ServeStatus("/files/missing.zip", 404, "<html>not here</html>");
  aServer.ServeRedirect("/files/moved.zip", "/files/a.zip");
  aServer.ServeRedirect("/files/away.zip", "http://127.0.0.1:" + std::to_string(aServer.Port()) + "/files/a.zip");
  aServer.ServeRedirect("/files/loop.zip", "/files/loop.zip");
  ServedFile endless;
  endless.Body = "PK";
  endless.Endless = true;
  aServer.ServeFile("/files/endless.zip", endless);
  ServedFile cut;
  cut.Body = HttpTestBody(kHttpTestSize, 3);
  cut.ETag = "\"v3\"";
  cut.CutAfter = kHttpTestCutAfter;
  aServer.ServeFile("/files/cut.zip", cut);
}

}  // namespace RVTest
