#pragma once
// An update server for the window's tests: the file list at the launcher's API path on an
// HTTPS test server, and the archives it names.
//   RVTest::UpdateServer server;
//   server.Publish("Stonemoor Alpha r100-r200.zip", bytes);   // listed, served at /files/<n>.zip
//   server.PublishBuild("Stonemoor Alpha r300.zip", bytes);   // served with ranges and an ETag
//   server.List("Stonemoor Alpha r200-r300.zip");             // listed, never served
//   TForm1 form({}, server.Settings());
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "RVTestHttpsServer.h"
#include "RV_LauncherForm.h"

namespace RVTest {

// The API base below the server's root, and the path of its file list.
extern const char* const kUpdateApi;
extern const char* const kFileList;

class UpdateServer {
public:
  // The server's address and CA; unsigned lists.
  TRVServerSettings Settings() const;
  // Adds an archive to the list and serves its bytes at /files/<n>.zip.
  void Publish(const std::string& aName, const std::string& aBytes);
  // Adds a full build to the list, served as a download server serves files (ranges, ETag).
  void PublishBuild(const std::string& aName, const std::string& aBytes);
  // Lists an archive without serving it.
  void List(const std::string& aName, int64_t aSize = 1000);
  HttpsServer& Server() { return fServer; }

private:
  std::string NextPath() const;
  void AddEntry(const std::string& aName, int64_t aSize, const std::string& aUrl);
  HttpsServer fServer;
  nlohmann::json fList = nlohmann::json::array();
};

}  // namespace RVTest
