#pragma once
// The HTTPS transport: GET requests on the calling thread, their status, the few headers the
// program reads, and the body handed to a sink as it arrives. libcurl on Linux
// (RV_Http_Curl.cpp), WinHTTP on Windows (RV_Http_Win32.cpp). What is asked for, what is kept and
// what a reply means is the caller's business (RV_ServerAPI).
//
// On both platforms:
// - Only https:// addresses, redirects included; a redirect to anything else fails and so does
//   the 21st redirect in a row (a loop).
// - The server's certificate is always validated with its host name: against the system's
//   trusted roots, and the roots in the PEM file CaBundle when one is given (a studio's own CA).
// - 10 s to connect, 10 s at most without any data, and TimeLimit for the whole request.
// - No content encoding is asked for or undone unless the request says so (AcceptCompressed):
//   the body is then the bytes the server sent, so that sizes are exact.
// - A failure that may pass when the request is made again a little later raises ERVServerBusy.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RV_Assert.h"

struct TRVHttpRequest {
  std::string Url;
  // Extra request header lines, "Name: value".
  std::vector<std::string> Headers;
  // > 0: only the bytes from this offset on ("Range: bytes=<n>-"), and IfRange (a validator the
  // server sent before) makes the server send the whole file instead when it has changed.
  int64_t RangeFrom = 0;
  // >= 0: the last byte of the range as well ("Range: bytes=<RangeFrom>-<RangeTo>"), also from 0.
  int64_t RangeTo = -1;
  std::string IfRange;
  // An error status (400 and above) fails the request, without a body for the sink.
  bool FailOnErrorStatus = false;
  // HTTP/1.1, whose status line carries the server's reason phrase.
  bool Http11 = false;
  // A compressed body (gzip, deflate and what else the transport undoes) is asked for and handed
  // to the sink undone. Only for replies whose size nobody checks (the file list).
  bool AcceptCompressed = false;
  // The whole request, from connecting to the last byte; zero: no limit.
  std::chrono::milliseconds TimeLimit{0};
  // Asked regularly while the request runs: true stops it at once.
  std::function<bool()> Stopped;
};

// The final reply (after redirects).
struct TRVHttpResponse {
  long Status = 0;
  std::string StatusLine;  // "HTTP/1.1 404 Not Found"; HTTP/2 has no reason phrase
  std::string ContentType;
  std::string ETag;
  std::string LastModified;
  std::string ContentRange;
  std::string RetryAfter;  // the header as sent: seconds or an HTTP date
};

// A request that failed in a way that may pass when it is made again a little later: the server
// was busy (RVHttp::IsBusyStatus), or refused, reset or cut the connection, sent a reply that
// could not be read, or the request timed out. RetryAfter: the server's Retry-After header as
// sent (RVHttp::RetryAfterOf reads it), "" when there was none.
class ERVServerBusy : public ERVError {
public:
  explicit ERVServerBusy(const std::string& aMessage, std::string aRetryAfter = std::string())
      : ERVError(aMessage), RetryAfter(std::move(aRetryAfter)) {}
  std::string RetryAfter;
};

namespace RVHttp {
// 503, 429 and 408, and the gateways' 502 and 504: the server (or the one in front of it) cannot
// serve the request now.
bool IsBusyStatus(long aStatus);
// A Retry-After value as a wait from aNow: delay-seconds ("120") or an HTTP date ("Sun, 06 Nov 1994
// 08:49:37 GMT"; a date in the past is no wait). nullopt for anything else.
std::optional<std::chrono::seconds> RetryAfterOf(const std::string& aValue, std::chrono::system_clock::time_point aNow);
}  // namespace RVHttp

// Gets the body piece by piece; the response is complete by the first call. Returning false ends
// the request at once (Get then raises a transport error that the caller ignores for its own).
using TRVHttpSink = std::function<bool(const TRVHttpResponse& aResponse, const char* aData, size_t aSize)>;

// A client keeps its connections between requests. One request at a time per client.
class TRVHttpClient {
public:
  // aCaBundle: PEM file of further trusted roots; empty: the system's only.
  TRVHttpClient(std::string aUserAgent, std::string aCaBundle);
  ~TRVHttpClient();
  TRVHttpClient(const TRVHttpClient&) = delete;
  TRVHttpClient& operator=(const TRVHttpClient&) = delete;

  // Runs aRequest. An exception raised by the sink ends the request and reaches the caller as
  // it is. aResponse holds what is known of the reply even when the request fails (an
  // error status, a stop in the body). A failure to reach the server, a refused certificate, a
  // non-HTTPS address or redirect, a redirect loop, a time-out, a cut connection, an error status
  // with FailOnErrorStatus, or a sink that returned false raise ERVError with the reason.
  void Get(const TRVHttpRequest& aRequest, TRVHttpResponse& aResponse, const TRVHttpSink& aSink);

private:
  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};
