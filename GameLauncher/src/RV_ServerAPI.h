#pragma once
// The program's only link to the update server: the file list request (asynchronous, answered
// on the main thread) and blocking downloads for the patcher's worker.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "RV_Callbacks.h"

class TRVStream;

// A signed file list's reply: the list's bytes and its signature file's.
using TRVSignedListProc = std::function<void(const std::string& aList, const std::string& aSignature)>;

class TRVServerAPI {
public:
  // aCaBundle: PEM file of trusted authorities; empty: the system store. The certificate is
  // always validated.
  TRVServerAPI(std::string aServerAddress, std::string aClientName, std::string aCaBundle = std::string());
  // Does not wait for running requests: they keep what they use alive themselves, and their
  // callbacks are the caller's to drop once the receiver is gone.
  ~TRVServerAPI();
  TRVServerAPI(const TRVServerAPI&) = delete;
  TRVServerAPI& operator=(const TRVServerAPI&) = delete;

  // GET <base>sm_files on a thread of its own; exactly one of the callbacks is queued to the
  // main thread: aOnDone with the body, or aOnFail with the message.
  void FileListGet(TRVTextProc aOnDone, TRVTextProc aOnFail);
  // The same for a signed list: GET <base>sm_files, then <base>sm_files.sig, one after the other
  // on one thread. aOnDone gets both bodies as the bytes that arrived: the signature covers those
  // bytes, and the list is the publisher's UTF-8 whatever charset the server names. A failed
  // signature request fails the whole with "The file list's signature is missing (<message>)".
  void SignedFileListGet(TRVSignedListProc aOnDone, TRVTextProc aOnFail);
  // Downloads aUrl into the empty aStream on the calling thread, calling aOnProgress before
  // every read of up to 2 MiB and after the last. A non-empty stream raises the assertion
  // failure before any network access. Network trouble is not raised: the stream holds what
  // arrived. When aAbort is given and becomes true, the download stops at the next read.
  void FileGet(const std::string& aUrl, TRVStream& aStream, const TRVProc& aOnProgress,
               const std::atomic<bool>* aAbort = nullptr);

  const std::string& ServerAddress() const;
  const std::string& ClientName() const;

private:
  struct TShared;  // what request threads keep alive: settings, the request lock, the handle
  // Runs aRequest on a thread of its own and queues the call it returns to the main thread, or
  // aOnFail with the message of what it raised.
  void RequestAsync(const std::string& aResource, TRVTextProc aOnFail, std::function<TRVProc(TShared&)> aRequest);

  std::shared_ptr<TShared> fShared;
};
