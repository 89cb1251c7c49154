/*
 * Registers the fixed set of routes that the transport tests ask for: plain files, redirects, busy
 * replies and bodies that never end or break off. Each file body has its own seed, so a test can
 * tell from the bytes which file it got, also after a resume that mixed two of them.
 */
#include "RVTestHttpRoutes.h"

#include "RVTestHttpsServer.h"

#include <cctype>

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
  // Relative targets: the client resolves them against the address it asked for, whatever name
  // it used for this server.
  const auto redirect = [&aServer](const char* aPath, std::string aTarget) {
    // The handler runs long after this call, so it holds its own copy of the target.
    aServer.Handle(aPath, [aTarget](const httplib::Request&, httplib::Response& aResponse) {
      aResponse.status = 302;
      aResponse.set_header("Location", aTarget);
    });
  };
  redirect("/files/moved.zip", "/files/a.zip");
  // Resolved against "/files/loop.zip" this is the same address again, so only the client's own
  // redirect limit ends it.
  redirect("/files/loop.zip", "loop.zip");
  // An absolute address, as the scheme changes. The port is the TLS one.
  redirect("/files/away.zip", "http://127.0.0.1:" + std::to_string(aServer.Port()) + "/files/a.zip");
  // The request's headers as the body, one "name: value" line each (names lower-cased).
  aServer.Handle("/headers", [](const httplib::Request& aRequest, httplib::Response& aResponse) {
    std::string text;
    for (const auto& [name, value] : aRequest.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      text += lower + ": " + value + "\n";
    }
    aResponse.set_content(text, "text/plain");
  });
  ServedFile endless;
  endless.Body = "PK";
  endless.Endless = true;
  aServer.ServeFile("/files/endless.zip", endless);
  ServedFile cut;
  cut.Body = HttpTestBody(kHttpTestSize, 3);
  cut.ETag = "\"v3\"";
  // The reply still announces all 300000 bytes, so the client can see that 100000 are too few.
  cut.CutAfter = kHttpTestCutAfter;
  aServer.ServeFile("/files/cut.zip", cut);
  aServer.Handle("/busy", [](const httplib::Request&, httplib::Response& aResponse) {
    aResponse.status = 503;
    aResponse.set_header("Retry-After", "7");
  });
  aServer.Handle("/busy-date", [](const httplib::Request&, httplib::Response& aResponse) {
    aResponse.status = 429;
    aResponse.set_header("Retry-After", kHttpTestLastModified);
  });
  aServer.Serve("/list.json", HttpTestJson(), "application/json");
}

}  // namespace RVTest
