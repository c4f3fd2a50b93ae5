#pragma once
// The launch daemon as the file-system module meets it, for tests: a signed
// copy of the fake daemon (fake_daemon.cpp) on the daemon's own Mach
// service under the test's system root. The system root gets a signing
// anchor of the test's own, and the copy is signed by it with the daemon's
// identifier and team, so the module's peer requirement holds for it and
// for nothing else. One per test process (it binds the daemon's service).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/coding/uuid.h"
#include "platform/xpc/object.h"

namespace quarn::testing {

struct DaemonCall {
  std::string method;    // "server/discover", "device/deactivate"
  std::string argument;  // the volume UUID (upper case), the BSD name
  friend bool operator==(const DaemonCall&, const DaemonCall&) = default;
};

class FakeDaemon {
public:
  enum class Discovery { serve, fail, hang, die };
  enum class Deactivation { succeed, detachingDeviceFailed, removingDiskImageFailed, hang };

  // Signs and starts the daemon; throws when it cannot. `signed` false
  // starts it unsigned (a daemon the module must refuse).
  explicit FakeDaemon(bool signedAsDaemon = true);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // What "server/discover" answers for `volume`; a volume never advertised
  // gets the typed failure.
  void advertise(const UUID& volume, Discovery answer, const xpc::Object& endpoint = {}, std::int64_t flags = 0,
                 std::optional<std::string> volumeName = std::nullopt) const;
  void answerDeactivation(Deactivation answer) const;

  // Every call so far, once at least `count` were made (ten seconds at
  // most; then what there is).
  std::vector<DaemonCall> calls(std::size_t count = 0) const;

  void kill();

private:
  struct Process;
  std::unique_ptr<Process> process_;
};

}  // namespace quarn::testing
