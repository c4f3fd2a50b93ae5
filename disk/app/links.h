#pragma once
// Mount links between instances: the running `tamberdisk` listens on a
// per-user socket; a second one started with a link hands the link over and
// exits, and the first mounts. The socket lives in a folder of mode 0700 of
// the user's own ($XDG_RUNTIME_DIR/tamberdisk, else /tmp/tamberdisk-<uid>);
// every peer's uid is checked (SO_PEERCRED) and another user's is refused
// without reading anything. One line per connection, at most 4 KiB, read
// within one second; the answer is "ok" or "refused".
//
// The link schemes reach `tamberdisk` through an XDG desktop entry that
// names it as the handler of "x-scheme-handler/tamberdiskmount".

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/time/clock.h"

namespace quarn::disk {

std::filesystem::path defaultLinkSocketPath();

class LinkServer {
public:
  // Binds `path` (replacing a stale socket nobody answers on) and serves on
  // a thread of its own; `onLink` gets each link on that thread. Throws
  // std::system_error when another instance answers there or it cannot bind.
  LinkServer(std::filesystem::path path, std::function<void(std::string)> onLink);
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Peers refused because they belong to another user.
  std::uint64_t refusedPeers() const;

private:
  void serve();
  struct State;
  std::filesystem::path path_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

enum class LinkDelivery { delivered, noInstance, refused };
// Hands `link` to the instance listening at `path`.
LinkDelivery sendLink(const std::filesystem::path& path, const std::string& link);

// Writes the desktop entry "tamberdisk.desktop" into `applicationsFolder`
// (starting `executable` with the link) and makes it the default handler of
// the mount-link scheme in the user's mimeapps.list beside it.
void registerLinkHandler(const std::filesystem::path& executable, const std::filesystem::path& applicationsFolder,
                         const std::filesystem::path& mimeappsList);
std::filesystem::path defaultApplicationsFolder();
std::filesystem::path defaultMimeappsList();

}  // namespace quarn::disk
