#pragma once
// One command class per HTTP or WebDAV method. A command is created with its
// target URL and the connection's shared settings, given headers and a body
// by its creator, executed once on the calling thread and ends through its
// completion handler, called exactly once. Commands do not judge status
// codes (except the downloads, which restart a refused range): the
// connection reads the status afterwards.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "disk/webdav/dav_error.h"
#include "disk/webdav/download_target.h"
#include "disk/webdav/common_utils.h"
#include "platform/time/clock.h"
#include "disk/webdav/url_extension.h"
#include "disk/webdav/http_connection.h"

namespace quarn::disk {

// The client's own identification, "Tamber-Disk(Mac)/<version>".
std::string userAgent();
void setApplicationVersion(std::string version);

// Tests shorten every command's inactivity limit and its inspection period
// instead of waiting for the real ones.
void setCommandTimeoutForTesting(std::optional<double> seconds, std::optional<quarn::time::Duration> inspection);

class VQWDCmd : public VQHttpConnectionDelegate {
public:
  VQWDCmd(std::string remoteURL, std::shared_ptr<VQHttpConnectInfo> connectInfo);
  ~VQWDCmd() override;
  VQWDCmd(const VQWDCmd&) = delete;
  VQWDCmd& operator=(const VQWDCmd&) = delete;

  std::string remoteURL;
  std::shared_ptr<VQHttpConnectInfo> connectInfo;
  std::int64_t sentBytes = 0;
  HeaderFields requestHeader;
  std::optional<DavError> error;

  void setCompleteEventHandler(std::function<void()> handler);
  // Forgets the handler (its owner stops waiting); the command stays ended.
  void detachCompleteEventHandler() { completeEventHandler_ = nullptr; }
  bool executedHandler() const { return executedHandler_; }
  // YES when the request went out (the answer comes through the handler).
  virtual bool execute();
  bool cancel();
  // The engine object; the progress window polls its request byte count.
  const VQHttpConnection* connection() const { return connection_.get(); }
  // The bytes the request under way has sent, or nothing: callable from any
  // thread, also after the command is gone (the progress panel polls it
  // from the main loop while this thread makes and replaces connections).
  std::function<std::optional<std::uint64_t>()> sentBytesProbe() const;
  // The answer's status and headers; none before an answer.
  const std::optional<ResponseHeader>& responseHeader() const { return response_; }
  int statusCode() const;
  virtual std::string protocol() const { return "UNKNOWN"; }

  void setRequestHeader(std::string name, std::string value);

protected:
  virtual bool makeRequest();
  virtual bool connect();
  void fireError();
  void fireCompleted();
  void fail(DavError failure);

  void connectionHandleBytes(VQHttpConnection&, const char*, std::size_t) override {}
  void connectionDidReceiveResponse(VQHttpConnection&, const ResponseHeader& header) override;
  void connectionDidReceiveAuthenticationChallenge(VQHttpConnection&, const HttpAuthChallenge& challenge,
                                                   bool isProxy) override;
  void connectionDidFailToPassAuthenticationChallenge(VQHttpConnection&,
                                                      const std::optional<HttpAuthChallenge>&) override;
  void connectionDidFailToEstablish(VQHttpConnection&) override;
  void interruptedConnection(VQHttpConnection&) override;
  std::optional<double> timeout() override;
  virtual void onChallengeAnswered() {}
  // The status of the answer being received, while its bytes arrive.
  long streamStatus();

  std::shared_ptr<VQHttpConnection> connection_;
  struct SentBytes {
    std::mutex mutex;
    std::weak_ptr<VQHttpConnection> connection;
  };
  std::shared_ptr<SentBytes> sentBytes_ = std::make_shared<SentBytes>();
  std::optional<ResponseHeader> response_;

private:
  std::function<void()> completeEventHandler_;
  bool executedHandler_ = false;
};

// Collects the whole answer in memory.
class VQWDCmdBase : public VQWDCmd {
public:
  using VQWDCmd::VQWDCmd;
  std::string responseBody;

protected:
  void connectionHandleBytes(VQHttpConnection&, const char* bytes, std::size_t length) override {
    responseBody.append(bytes, length);
  }
  void onChallengeAnswered() override { responseBody.clear(); }
};

// Sends a text body.
class VQWDCmdRequestBase : public VQWDCmdBase {
public:
  using VQWDCmdBase::VQWDCmdBase;
  std::string requestBody;

protected:
  bool connect() override;
};

class VQWDCmdPropFind : public VQWDCmdRequestBase {
public:
  VQWDCmdPropFind(std::string remoteURL, std::shared_ptr<VQHttpConnectInfo> info);
  std::optional<int> depth = 1;
  std::string protocol() const override { return "PROPFIND"; }

protected:
  std::optional<double> timeout() override;
  bool makeRequest() override;
};

#define QUARN_WEBDAV_SIMPLE_COMMAND(Name, Base, Method) \
  class Name : public Base {                             \
  public:                                                \
    using Base::Base;                                    \
    std::string protocol() const override { return Method; } \
  };

QUARN_WEBDAV_SIMPLE_COMMAND(VQWDCmdPropPatch, VQWDCmdRequestBase, "PROPPATCH")
QUARN_WEBDAV_SIMPLE_COMMAND(VQWDCmdLock, VQWDCmdRequestBase, "LOCK")
QUARN_WEBDAV_SIMPLE_COMMAND(VQWDCmdReport, VQWDCmdRequestBase, "Report")
QUARN_WEBDAV_SIMPLE_COMMAND(VQWDCmdAcl, VQWDCmdRequestBase, "ACL")
QUARN_WEBDAV_SIMPLE_COMMAND(VQWDCmdDelete, VQWDCmdBase, "DELETE")
QUARN_WEBDAV_SIMPLE_COMMAND(VQWDCmdMkCol, VQWDCmdBase, "MKCOL")
QUARN_WEBDAV_SIMPLE_COMMAND(VQWDCmdHead, VQWDCmdBase, "HEAD")

class VQWDCmdOptions : public VQWDCmdBase {
public:
  using VQWDCmdBase::VQWDCmdBase;
  std::string protocol() const override { return "OPTIONS"; }

protected:
  std::optional<double> timeout() override;
};

class VQWDCmdUnlock : public VQWDCmdRequestBase {
public:
  using VQWDCmdRequestBase::VQWDCmdRequestBase;
  std::string lockToken;
  std::string protocol() const override { return "UNLOCK"; }

protected:
  bool makeRequest() override;
};

// COPY and MOVE send the destination as an absolute URI.
class VQWDCmdTransfer : public VQWDCmdBase {
public:
  using VQWDCmdBase::VQWDCmdBase;
  std::string destinationURL;

protected:
  bool makeRequest() override;
};
QUARN_WEBDAV_SIMPLE_COMMAND(VQWDCmdCopy, VQWDCmdTransfer, "COPY")
QUARN_WEBDAV_SIMPLE_COMMAND(VQWDCmdMove, VQWDCmdTransfer, "MOVE")

#undef QUARN_WEBDAV_SIMPLE_COMMAND

// A part of a file as an upload sends it: bytes first..last of total.
struct UploadPart {
  std::int64_t first;
  std::int64_t last;
  std::int64_t total;
  bool resumable = true;  // says so with "X-OV-ENABLE-RESUME"
};

class VQWDCmdUploadBase : public VQWDCmdBase {
public:
  VQWDCmdUploadBase(std::string remoteURL, std::shared_ptr<VQHttpConnectInfo> info);
  std::optional<std::string> requestBody;  // takes precedence over filePath
  std::optional<std::string> filePath;
  std::int64_t fileLength = 0;
  // Set for a part of a larger file: the body is that part's bytes.
  std::optional<UploadPart> part;
  std::int64_t contentLength() const { return contentLength_; }

protected:
  bool connect() override;
  bool readyForStream();

private:
  std::int64_t contentLength_ = 0;
};

class VQWDCmdPost : public VQWDCmdUploadBase {
public:
  using VQWDCmdUploadBase::VQWDCmdUploadBase;
  std::string protocol() const override { return "POST"; }
};

class VQWDCmdPut : public VQWDCmdUploadBase {
public:
  using VQWDCmdUploadBase::VQWDCmdUploadBase;
  std::optional<Date> creationDate;
  std::optional<Date> modifiedDate;
  std::string protocol() const override { return "PUT"; }
  bool execute() override;
};

// Downloads: bytes are kept only while the answer is a success. A download
// into a local file that could not write every byte fails with
// kCommandDownloadTargetFailed instead of completing.
class VQWDCmdGetImpl : public VQWDCmd {
public:
  VQWDCmdGetImpl(std::string remoteURL, std::shared_ptr<VQHttpConnectInfo> info, std::optional<std::string> encryptKey);
  std::optional<std::string> encryptKey;   // kept with the command, not applied
  std::optional<std::string> localfile;    // none: in memory
  std::string responseData;
  // When set, the bytes of a successful answer go here as they arrive, with
  // the answer's header, instead of into responseData or localfile.
  std::function<void(const ResponseHeader&, const char*, std::size_t)> streamSink;
  std::string protocol() const override { return "GET"; }
  bool execute() override;

protected:
  void connectionHandleBytes(VQHttpConnection&, const char* bytes, std::size_t length) override;
  void connectionDidReceiveResponse(VQHttpConnection&, const ResponseHeader& header) override;
  void interruptedConnection(VQHttpConnection&) override;

private:
  DownloadTarget file_;
};

// Download into a local file, resuming at `sentBytes`; a refused range is
// asked again without it.
class VQWDCmdGet : public VQWDCmd {
public:
  using VQWDCmd::VQWDCmd;
  std::string localFile;
  std::string protocol() const override { return "GET"; }
  bool execute() override;

protected:
  void connectionHandleBytes(VQHttpConnection&, const char* bytes, std::size_t length) override;
  void connectionDidReceiveResponse(VQHttpConnection&, const ResponseHeader& header) override;
  void interruptedConnection(VQHttpConnection&) override;

private:
  bool openFile(bool append);
  bool takeBody(long status);
  DownloadTarget file_;
  bool restarted_ = false;
};

}  // namespace quarn::disk
