/*
 * Keeps a JSON file list and the HTTPS server that hands it out in step. Publishing stores an
 * archive's bytes first, then appends its entry and serves the whole list again, so a listed
 * archive can be fetched as soon as it appears. The list path gets its first response with the
 * first entry.
 */
#include "RVTestUpdateServer.h"

namespace RVTest {

const char* const kUpdateApi = "index.php/apps/rodizizedaru/api/1.0/";
const char* const kFileList = "/index.php/apps/rodizizedaru/api/1.0/sm_files";

TRVServerSettings UpdateServer::Settings() const { return {fServer.Url(kUpdateApi), fServer.CaBundle(), ""}; }

// The number is the list's length, so entries made by List use one up too: after one Publish and
// one List, the next path is /files/2.zip.
std::string UpdateServer::NextPath() const { return "/files/" + std::to_string(fList.size()) + ".zip"; }

void UpdateServer::Publish(const std::string& aName, const std::string& aBytes) {
  const std::string path = NextPath();
  fServer.Serve(path, aBytes);
  // Serve takes paths with their leading slash and Url without it, hence substr(1).
  AddEntry(aName, static_cast<int64_t>(aBytes.size()), fServer.Url(path.substr(1)));
}

void UpdateServer::PublishBuild(const std::string& aName, const std::string& aBytes) {
  const std::string path = NextPath();
  fServer.ServeFile(path, {.Body = aBytes, .ETag = "\"build\""});
  AddEntry(aName, static_cast<int64_t>(aBytes.size()), fServer.Url(path.substr(1)));
}

void UpdateServer::List(const std::string& aName, int64_t aSize) {
  AddEntry(aName, aSize, fServer.Url("files/none.zip"));
}

void UpdateServer::AddEntry(const std::string& aName, int64_t aSize, const std::string& aUrl) {
  fList.push_back({{"name", aName}, {"size", aSize}, {"url", aUrl}});
  fServer.Serve(kFileList, fList.dump(), "application/json");
}

}  // namespace RVTest
