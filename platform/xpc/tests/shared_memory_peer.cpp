// A peer that lends and borrows shared memory the way a hostile local
// process would, for the shared-memory tests. It binds the Mach service
// named by its argument and answers dictionaries by their "op":
//   resize   tries to shrink and to grow the memfd of "region"; "value" is
//            true when either worked
//   lend     answers with a 64 KiB region of 'x' bytes in "value", made as
//            "kind" says: unsealed, sealed (against shrinking), write-sealed,
//            future-write-sealed, read-only (a read-only descriptor of a
//            sealed memfd), not-memfd (an unlinked temporary file)
// It prints "ready" once the service is bound and exits with its parent.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/system/unique_fd.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/shared_memory.h"
#include "tests/support/peer_main.h"

using namespace quarn;

namespace {

constexpr std::size_t kLength = 65536;

system::UniqueFd memfd(bool sealable) {
  auto fd = system::UniqueFd::adopt(::memfd_create("hostile", MFD_CLOEXEC | (sealable ? MFD_ALLOW_SEALING : 0u)));
  if (!fd || ::ftruncate(fd.get(), kLength) != 0) return {};
  return fd;
}

bool fill(int fd) {
  std::string bytes(kLength, 'x');
  return ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

system::UniqueFd region(std::string_view kind) {
  if (kind == "not-memfd") {
    auto fd = system::UniqueFd::adopt(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), kLength) != 0 || !fill(fd.get())) return {};
    return fd;
  }
  auto fd = memfd(kind != "unsealed");
  if (!fd || !fill(fd.get())) return {};
  int seals = 0;
  if (kind == "sealed" || kind == "read-only") seals = F_SEAL_SHRINK;
  if (kind == "write-sealed") seals = F_SEAL_SHRINK | F_SEAL_WRITE;
  if (kind == "future-write-sealed") seals = F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE;
  if (seals != 0 && ::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return {};
  if (kind == "read-only")
    return system::UniqueFd::adopt(::open(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), O_RDONLY | O_CLOEXEC));
  return fd;
}

xpc::Object handle(const xpc::Object& message) {
  const auto op = message.get("op").stringValue();
  if (op == "resize") {
    system::UniqueFd fd = system::UniqueFd::adopt(message.get("region").duplicateFd());
    const bool shrank = fd && ::ftruncate(fd.get(), 0) == 0;
    const bool grew = fd && ::ftruncate(fd.get(), 1 << 30) == 0;
    return xpc::Object::boolean(shrank || grew);
  }
  if (op == "lend") {
    auto fd = region(message.get("kind").stringValue());
    return fd ? xpc::sharedMemory(fd.get(), 0, kLength) : xpc::Object::null();
  }
  return xpc::Object::null();
}

}  // namespace

int main(int argc, char** argv) {
  const char* serviceName = quarn::testing::peerArgument(argc, argv, "service name");
  if (!serviceName) return quarn::testing::peerUsageStatus;
  auto service = quarn::testing::listenForClients(serviceName, [](xpc::Connection& client, const xpc::Object& message) {
    auto reply = xpc::createReply(message);
    if (!reply) return;
    auto value = handle(message);
    if (value) reply.set("value", value);
    client.send(reply);
  });
  quarn::testing::sayReadyAndServe();
}
