#pragma once
// When and on what a peer's code is checked, so that no local program passes
// for the signed one it names.
//
// Accepting side: the check judges the process the kernel recorded for the
// socket (its pidfd, taken from the socket and held), by the image that
// process runs. The greeting follows the check and a conforming peer says
// nothing before it, so bytes already waiting when the check ends were
// written earlier, perhaps by an image that has since exec'd into the
// checked one: such a peer is refused. Afterwards every read must come from
// that same process (credentials of each read), still alive and still
// running the checked file; a forked child or another process that was
// handed the socket is not the checked peer.
//
// Connecting side: the server is the process whose credentials came with the
// greeting; the client sends nothing before the greeting and this check.

#include <optional>
#include <string>

#include "platform/system/peer_process.h"
#include "platform/xpc/peer_requirement.h"

namespace quarn::xpc::detail {

struct CheckedPeer {
  system::PeerProcess process;
  system::FileIdentity image;
};

// The peer of an accepted socket when it satisfies `requirement`; nothing
// when it does not, has gone, or spoke before being greeted.
std::optional<CheckedPeer> checkAcceptedPeer(int socket, const std::string& requirement);

// Whether the server that greeted with `credentials` satisfies `requirement`.
bool checkGreetingPeer(const std::optional<PeerCredentials>& credentials, const std::string& requirement);

// Whether bytes that came with `credentials` were written by the checked
// peer, which still runs the image that was checked.
bool isCheckedPeer(const CheckedPeer& peer, const std::optional<PeerCredentials>& credentials);

}  // namespace quarn::xpc::detail
