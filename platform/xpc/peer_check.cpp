#include "platform/xpc/peer_check.h"

#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/xpc/xpc_log.h"

namespace quarn::xpc::detail {
namespace {

std::optional<system::FileIdentity> imageOf(const system::PeerProcess& process) {
  auto image = process.openImage();
  return image ? system::FileIdentity::of(image.get()) : std::nullopt;
}

// The evaluator's verdict, bracketed by the image before and after it: an
// exec during the check would show as another file.
std::optional<system::FileIdentity> evaluate(const system::PeerProcess& process, const std::string& requirement) {
  auto evaluator = peerRequirementEvaluator();
  if (!evaluator) {
    xpcLogger().error("No code-signing evaluator is installed; refusing peer %d", process.pid());
    return std::nullopt;
  }
  auto before = imageOf(process);
  if (!before || !evaluator->isSatisfied(requirement, process)) return std::nullopt;
  auto after = imageOf(process);
  if (!after || !after->sameFile(*before)) return std::nullopt;
  return after;
}

// Whether the process's effective user is root, by its status (the owner of
// its /proc folder shows root for any process that is not dumpable).
bool runsAsRoot(const system::PeerProcess& process) {
  std::ifstream status("/proc/" + std::to_string(process.pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long real = -1, effective = -1;
    fields >> real >> effective;
    // The pidfd proves the number still named the peer while we read.
    return effective == 0 && process.alive();
  }
  return false;
}

}  // namespace

std::optional<CheckedPeer> checkAcceptedPeer(int socket, const std::string& requirement) {
  auto process = system::PeerProcess::ofSocketPeer(socket);
  if (!process) return std::nullopt;
  auto image = evaluate(*process, requirement);
  if (!image) return std::nullopt;
  char byte = 0;
  if (::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
    xpcLogger().error("Refusing peer %d: it spoke before it was greeted", process->pid());
    return std::nullopt;
  }
  return CheckedPeer{*process, *image};
}

bool checkGreetingPeer(const std::optional<PeerCredentials>& credentials, const std::string& requirement) {
  if (!credentials) return false;
  auto process = system::PeerProcess::open(credentials->pid);
  if (!process) return false;
  // A user's client may not look at the image of a server that runs as
  // another user. A server that runs as root is trusted then: only root
  // can bind the services such servers offer, and root could change the
  // signed code itself. Any other server is judged by the evaluator alone,
  // which refuses it when it must read code.
  if (!process->openImage() && (errno == EACCES || errno == EPERM)) {
    if (runsAsRoot(*process)) return true;
    auto evaluator = peerRequirementEvaluator();
    return evaluator && evaluator->isSatisfied(requirement, *process);
  }
  return evaluate(*process, requirement).has_value();
}

bool isCheckedPeer(const CheckedPeer& peer, const std::optional<PeerCredentials>& credentials) {
  if (!credentials || credentials->pid != peer.process.pid()) {
    xpcLogger().error("Dropping peer %d: process %d wrote on its connection", peer.process.pid(),
                   credentials ? credentials->pid : 0);
    return false;
  }
  auto image = imageOf(peer.process);
  if (!image || !image->sameFile(peer.image)) {
    xpcLogger().error("Dropping peer %d: it no longer runs the code that was checked", peer.process.pid());
    return false;
  }
  return true;
}

}  // namespace quarn::xpc::detail
