#pragma once
// A folder of Apache mod_dav (or of another WebDAV server) mounted for real
// through the kernel by the volume delegate, at a mount point of its own, with a home folder of its
// own for the local store and rescued copies. Always unmounted at the end
// (lazily when the test left it busy).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "disk/volume/tamber_disk.h"
#include "disk/webdav/http_connect_info.h"
#include "disk/webdav/upload_progress.h"
#include "platform/usfs/user_file_system.h"
#include "tests/support/dav_servers.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk::testing {

// A connection's settings for `server`, with the account it asks for and,
// for Apache over TLS, its certificate pinned.
inline std::shared_ptr<VQHttpConnectInfo> connectInfoFor(quarn::testing::DavServer& server) {
  auto info = std::make_shared<VQHttpConnectInfo>();
  if (server.kind() == quarn::testing::DavServerKind::apache && server.apache().certificate())
    info->acceptCertificate(server.apache().certificate()->sha256);
  if (const auto& account = server.credentials()) {
    info->update([&](HttpConnectSettings& settings) {
      settings.isUseAuthorization = true;
      settings.username = account->user;
      settings.password = account->password;
    });
  }
  return info;
}

class ApacheVolume {
public:
  explicit ApacheVolume(quarn::testing::ApacheOptions options = {});
  explicit ApacheVolume(quarn::testing::DavServerKind kind);
  ~ApacheVolume();

  // The progress of uploads, as the application shows it; before mount().
  void setUploadProgress(UploadProgressFactory factory) { uploadProgress_ = std::move(factory); }
  // Mounts and waits: nullopt when mounted, else why not.
  std::optional<std::string> mount();
  std::string path(const std::string& inside) const { return (mountPoint_ / inside).string(); }
  std::filesystem::path serverPath(const std::string& inside) const { return server_->folder() / inside; }
  const std::filesystem::path& home() const { return home_.path(); }
  // Stops Apache: later requests of the volume fail.
  void stopServer() { server_.reset(); }
  quarn::testing::ApacheServer& server() { return server_->apache(); }
  quarn::testing::DavServer& davServer() { return *server_; }
  TamberDisk& disk() { return *disk_; }

private:
  quarn::testing::TemporaryDirectory directory_{"delegate-mount"};
  quarn::testing::TemporaryDirectory home_{"delegate-home"};
  std::filesystem::path mountPoint_;
  std::unique_ptr<quarn::testing::DavServer> server_;
  std::shared_ptr<TamberDisk> disk_;
  std::unique_ptr<usfs::KSUserFileSystem> fileSystem_;
  UploadProgressFactory uploadProgress_;
};

}  // namespace quarn::disk::testing
