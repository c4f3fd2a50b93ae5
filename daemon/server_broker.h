#pragma once
// The daemon's one broker, shared by its two services: the "mount" handler
// advertises a FUSE server's endpoint and mount options under the new
// volume's UUID, the module's "server/discover" takes them. Entries are keyed
// by the volume and the user ID of the party, so only a peer running as the
// volume's user can meet its advertisement: a UUID seen elsewhere (in a mount
// command line) gives nobody else the endpoint.

#include <chrono>
#include <compare>
#include <cstdlib>
#include <cstdint>
#include <memory>

#include "catalogue/mount_methods.h"
#include "daemon/broker.h"
#include "foundation/coding/uuid.h"
#include "platform/xpc/object.h"

namespace quarn::daemon {

struct VolumeKey {
  UUID volume;
  std::uint32_t userID = 0;
  friend auto operator<=>(const VolumeKey&, const VolumeKey&) = default;
};

struct ServerAdvertisement {
  xpc::Object endpoint;
  qnxpc::MountOptions options;
};

using ServerBroker = Broker<VolumeKey, ServerAdvertisement>;

// Both sides wait this long for the other.
inline constexpr auto rendezvousTimeLimit = std::chrono::seconds(10);

// The limit in force: rendezvousTimeLimit, or a longer one (at most 600 s)
// that QUARN_TEST_RENDEZVOUS_SECONDS names. A test setting only: under a
// sanitizer the road's programs start too slowly for 10 seconds.
inline std::chrono::seconds rendezvousTime() {
  const char* setting = std::getenv("QUARN_TEST_RENDEZVOUS_SECONDS");
  if (!setting) return rendezvousTimeLimit;
  char* end = nullptr;
  const long seconds = std::strtol(setting, &end, 10);
  if (end == setting || *end != '\0' || seconds <= rendezvousTimeLimit.count() || seconds > 600) {
    return rendezvousTimeLimit;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace quarn::daemon
