#pragma once
// The program's only link to the update server: the file list request (asynchronous, answered
// on the main thread) and blocking downloads to a file for the patcher's worker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RV_Assert.h"
#include "RV_Callbacks.h"

class TRVHttpClient;

// How a busy or unreachable server is waited out. A failure that may pass later (ERVServerBusy:
// 503, 429, 408, a refused, reset or cut connection, an unreadable reply, a time-out) on every
// source is tried again after a wait; other failures are not. The n-th wait (from 0) is
// FirstWait * 2^n at most LongestWait, or the server's Retry-After when longer (at most
// LongestRetryAfter), stretched at random by up to Jitter of itself, so that many launchers
// told the same do not come back at once. The waits of one request end when they would pass its
// budget: CheckBudget for the file list, its signature; DownloadBudget for an archive, a
// manifest, a range (the bytes that arrived stay).
struct TRVBusyPolicy {
  std::chrono::milliseconds FirstWait{1000};
  std::chrono::milliseconds LongestWait{30000};
  std::chrono::milliseconds LongestRetryAfter{120000};
  std::chrono::milliseconds CheckBudget{180000};
  std::chrono::milliseconds DownloadBudget{900000};
  double Jitter = 0.5;
  // Sleeps up to aTime, false at once when *aStop (if given) becomes true. Tests pass their own.
  std::function<bool(std::chrono::milliseconds aTime, const std::atomic<bool>* aStop)> Sleep;
  // The time that a Retry-After date is taken from.
  std::function<std::chrono::system_clock::time_point()> Now;
  // 0 <= r < 1 for the jitter.
  std::function<double()> Random;
};

// Runs on the request thread with the reply's body and returns what the main thread is to run:
// a large reply is read there, never on the main thread.
using TRVReplyReader = std::function<TRVProc(std::string&& aBody)>;
// Bytes of the file so far (a resumed download starts with what it already had).
using TRVDownloadProgress = std::function<void(int64_t aBytes)>;

// What a finished download is: its size and its SHA-256 (64 lower-case hexadecimal digits).
struct TRVDownloadResult {
  int64_t Size = 0;
  std::string Sha256;
  int64_t ResumedFrom = 0;  // bytes that an earlier, interrupted download had already fetched
};

// What the server said of the file that a partial download holds, kept beside it in
// "<name>.part.validators" (JSON): the address and listed size it was fetched for, the server's
// validators, and how many of the partial file's bytes were flushed to the disk together with
// this file. A resume continues after those bytes only: after a power cut the file may hold more,
// which never reached the disk whole.
struct TRVDownloadValidators {
  std::string Url;
  int64_t Size = 0;
  std::string ETag;
  std::string LastModified;
  int64_t Durable = 0;

  // The If-Range value: a strong ETag, else the date. A weak ETag cannot stand for the bytes.
  std::string IfRange() const;
  std::string ToText() const;
  // Anything that is not such a file (damaged, cut short, of an older form) gives nullopt.
  static std::optional<TRVDownloadValidators> FromText(const std::string& aText);
};

// Runs on the request thread with a signed file list's bytes and its signature file's, and returns
// what the main thread is to run.
using TRVSignedListReader = std::function<TRVProc(std::string&& aList, std::string&& aSignature)>;

// Raised by a file list reader (on the request thread) for a list that fails its checks: the next
// address is asked instead. When no address gives a list that passes, Verdict (what the reader
// would have run for the first refused list) runs on the main thread.
class ERVListRefused : public ERVError {
public:
  ERVListRefused(const std::string& aMessage, TRVProc aVerdict) : ERVError(aMessage), Verdict(std::move(aVerdict)) {}
  TRVProc Verdict;
};

class TRVServerAPI {
public:
  // aServerAddress: the base address of the update server, or several separated by ";" (the first
  // is the primary, the others mirrors of the same published folder). aCaBundle: PEM file of
  // trusted authorities; empty: the system store. The certificate is always validated.
  TRVServerAPI(std::string aServerAddress, std::string aClientName, std::string aCaBundle = std::string());
  // Does not wait for running requests: they keep what they use alive themselves, and their
  // callbacks are the caller's to drop once the receiver is gone.
  ~TRVServerAPI();
  TRVServerAPI(const TRVServerAPI&) = delete;
  TRVServerAPI& operator=(const TRVServerAPI&) = delete;

  // The largest file list accepted: 16 MiB, about 120,000 bundles of the usual form. A longer
  // reply fails with "The file list is larger than 16 MiB" as soon as it passes the cap.
  static constexpr int64_t MaxFileListSize = int64_t(16) << 20;
  // The whole file list request, from connecting to the last byte, ends after this time (besides
  // the connect time-out and the 10 s without any data).
  static constexpr std::chrono::seconds FileListTimeLimit{60};

  // GET <base>sm_files on a thread of its own; exactly one of the callbacks is queued to the
  // main thread: aOnDone with the body, or aOnFail with the message. With several addresses they
  // are asked in their order until one answers with a list that its reader takes (a reader refuses
  // one by raising); when none answers, the message names each address's failure.
  void FileListGet(TRVTextProc aOnDone, TRVTextProc aOnFail);
  // The same for a signed list: GET <base>sm_files, then <base>sm_files.sig, one after the other
  // on one thread, where aOnReply reads them. It gets both bodies as the bytes that arrived: the
  // signature covers those bytes, and the list is the publisher's UTF-8 whatever charset the
  // server names. A failed signature request fails the whole with "The file list's signature is
  // missing (<message>)". The list has the same cap and time limit as an unsigned one.
  // A list that its reader refuses is asked for once more, list and signature, before the next
  // address: a publish between the two requests pairs a list with another list's signature.
  void SignedFileListGet(TRVSignedListReader aOnReply, TRVTextProc aOnFail, TRVTextProc aOnWait = nullptr);
  // The same, with the body read on the request thread by aOnReply, whose result is queued to
  // the main thread; an error raised by aOnReply reaches aOnFail.
  // A busy server (TRVBusyPolicy) is asked again after a wait, within the check's budget; the
  // wait's line (WaitLine, once a second) is queued to aOnWait. When the budget is spent, aOnFail
  // gets the last failure.
  void FileListGet(TRVReplyReader aOnReply, TRVTextProc aOnFail, TRVTextProc aOnWait = nullptr);
  // The last good list is kept in the file aPath (empty: none is kept) with its validators, and
  // every later request sends them (If-None-Match, If-Modified-Since) to the address it came
  // from: "304 Not Modified" gives the kept bytes to the reader again, which checks them as ever
  // (signature, expiry, serial). The list is asked for compressed. A file that cannot be read or
  // written is as none: the request is then made in full.
  void SetListCacheFile(std::string aPath);
  static constexpr const char* ListCacheFileName = "Launcher.listcache";

  // The line shown while a busy server is waited for: "The update server is busy; trying again
  // in 12 s".
  static std::string WaitLine(std::chrono::seconds aLeft);
  static bool IsWaitLine(const std::string& aText);
  // For tests: waits, budgets and clocks of the requests started from now on.
  void SetBusyPolicy(TRVBusyPolicy aPolicy);
  // The policy of every TRVServerAPI made from now on (tests that expect failures at once).
  static void SetDefaultBusyPolicy(TRVBusyPolicy aPolicy);
  static TRVBusyPolicy DefaultBusyPolicy();
  // For tests: another overall time limit for the file list requests started from now on.
  void SetFileListTimeLimit(std::chrono::milliseconds aLimit);

  // The slowest that a download may be: one that brings fewer than MinDownloadRate bytes a second
  // over MinDownloadRateWindow fails with "the server sent less than <n> bytes per second for <t> s"
  // (what arrived stays to be resumed). Besides the 10 s without any data: a server that sends a
  // byte now and then must not hold an update for ever.
  static constexpr int64_t MinDownloadRate = 1024;
  static constexpr std::chrono::seconds MinDownloadRateWindow{30};
  // For tests: another floor for the downloads started from now on.
  void SetMinDownloadRate(int64_t aBytesPerSecond, std::chrono::milliseconds aWindow);

  // Downloads aUrl into the file aFilename on the calling thread; the file must end up exactly
  // aSize bytes long. The bytes arrive in aFilename + ".part", with the server's validators (ETag,
  // Last-Modified) in aFilename + ".part.validators": a download that was interrupted (a cut
  // connection, a stop, a crash) continues from there with a Range request that the server
  // serves only if the file is still the same (If-Range); a server that answers with the whole
  // file starts it afresh. A finished download is renamed to aFilename; a file of aSize bytes
  // already there counts as finished. aOnProgress gets the byte count when the download starts
  // and after every write of up to 2 MiB. Failures raise ERVError with the reason: the transport's
  // message (no connection, a refused certificate, an http:// address, a redirect loop, an HTTP
  // error status), "the server sent no data", "the server sent more than the listed <n> bytes", "the
  // download ended after <n> of <size> bytes", or the rate floor's. When aAbort becomes true the
  // download stops at once and raises; what arrived stays for the next attempt. The partial file
  // is flushed to the disk with its validators now and then and whenever the download ends.
  // aFrom: the address to fetch from when it is not aUrl itself (a mirror's copy of the listed
  // file): the partial file still belongs to aUrl, so a resume on another mirror sends the kept
  // validators in If-Range and continues where they match (else the mirror sends the whole file).
  TRVDownloadResult FileGet(const std::string& aUrl, const std::string& aFilename, int64_t aSize,
                            const TRVDownloadProgress& aOnProgress, const std::atomic<bool>* aAbort = nullptr,
                            const std::string& aFrom = std::string());

  // Mirrors. A listed address that starts with the primary's base is served by every base: on a
  // mirror its address is the listed one with the primary's base replaced by the mirror's. Others
  // are fetched only as listed.
  struct TSource {
    std::string Url;   // where to fetch from
    std::string Host;  // the base's host (and port), for the lines that name a switch
    size_t Base = 0;   // index into ServerAddresses()
  };
  // The sources of a listed address in the order to try them: the bases in their order, but
  // those that failed in this run last, in the order in which they failed.
  std::vector<TSource> DownloadSources(const std::string& aListedUrl) const;
  // A download from aSource failed: its base is tried last from now on.
  void SourceFailed(const TSource& aSource);
  // Runs aAttempt on the sources of aListedUrl in order until one returns: after a failure the
  // next source is tried (aOnLine gets the SwitchLine, in the first round only); when every
  // source failed and one of them was busy (ERVServerBusy), all are tried again after a wait
  // within the download budget (aOnLine gets WaitLine once a second; *aAbort ends the wait).
  // Otherwise the last failure is raised as it is.
  void WithSources(const std::string& aListedUrl, const std::atomic<bool>* aAbort, const TRVTextProc& aOnLine,
                   const std::function<void(const TSource&)>& aAttempt);
  // The bases of the setting, in their order (the first is the primary), each ending with "/".
  const std::vector<std::string>& ServerAddresses() const;
  // "host[:port]" of an address.
  static std::string HostOf(const std::string& aUrl);
  // The line that names a switch: ""<host>" failed (<reason>); going on from "<host2>"".
  static std::string SwitchLine(const TSource& aFailed, const std::string& aReason, const TSource& aNext);

  // A part of a file for the repair: GET aUrl with "Range: bytes=<aOffset>-<aOffset+aCount-1>",
  // the bytes handed to aSink in order as they arrive (aSink may raise to stop). The reply must be
  // 206 with exactly that range of a file of aFileSize bytes, and bring aCount bytes. A server that
  // answers 200 with the whole file does not serve ranges: nothing reaches aSink, and the result
  // says so (Served false). Validator is the reply's strong ETag, else its Last-Modified date, so
  // that the caller can tell whether all parts come from one file. Failures raise ERVError with
  // libcurl's message or "the server sent another range (<Content-Range>)", "the range ended after
  // <n> of <count> bytes" or the rate floor's; aAbort stops at once, as for FileGet.
  // Ranges read through one TRangeSession share its connection: one TLS handshake for all of
  // them instead of one each. A session serves one thread at a time.
  struct TRangeResult {
    bool Served = false;
    std::string Validator;
    std::vector<std::string> Switches;  // a SwitchLine for each source that failed before it was served
  };
  class TRangeSession {
  public:
    TRangeSession();
    ~TRangeSession();
    TRangeSession(const TRangeSession&) = delete;
    TRangeSession& operator=(const TRangeSession&) = delete;

  private:
    friend class TRVServerAPI;
    std::unique_ptr<TRVHttpClient> fClient;  // made by the first request
  };
  using TByteSink = std::function<void(const void* aData, size_t aCount)>;
  // With mirrors the range goes to the first source of DownloadSources, and to the next one when a
  // source fails before a byte reached aSink (each one then tried last, as for FileGet); a busy
  // server is waited for as by WithSources, whose wait lines go to aOnWait.
  TRangeResult FileGetRange(const std::string& aUrl, int64_t aOffset, int64_t aCount, int64_t aFileSize,
                            const TByteSink& aSink, const std::atomic<bool>* aAbort = nullptr,
                            TRangeSession* aSession = nullptr, const TRVTextProc& aOnWait = nullptr);

  const std::string& ServerAddress() const;
  const std::string& ClientName() const;

private:
  // One range from one address.
  TRangeResult FileGetRangeFrom(const std::string& aUrl, int64_t aOffset, int64_t aCount, int64_t aFileSize,
                                const TByteSink& aSink, const std::atomic<bool>* aAbort, TRangeSession* aSession);
  struct TShared;  // what request threads keep alive: settings, the request lock, the handle
  // Runs aRequest on a thread of its own and queues the call it returns to the main thread, or
  // aOnFail with the message of what it raised.
  void RequestAsync(const std::string& aResource, TRVTextProc aOnFail, std::function<TRVProc(TShared&)> aRequest);

  std::shared_ptr<TShared> fShared;
};
