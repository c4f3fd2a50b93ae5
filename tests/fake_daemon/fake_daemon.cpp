// A stand-in for the launch daemon's methods that the file-system module
// calls: "server/discover" answers from the table a test fills, and
// "device/deactivate" answers as the test says. Every call is recorded with
// its argument (the volume UUID, the BSD name). It binds the Mach service
// named by its argument, says "ready" and ends with its parent. Tests sign a
// copy of it as the daemon, because the module requires that of its peer.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "catalogue/daemon_methods.h"
#include "platform/runtime/continuation.h"
#include "tests/fake_daemon/fake_daemon_protocol.h"
#include "xpc/tests/server_peer.h"
#include "xpc/xpc_server.h"

using namespace quarn;
using namespace quarn::qnxpc;
namespace protocol = quarn::testing::fake_daemon_protocol;

namespace {

struct Volume {
  std::string answer;
  xpc::Object endpoint;
  MountOptions options;
};

// mutex guards every other field. changed is signalled only when calls grows, so a wait on it can
// watch nothing but the recorded calls.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Volume> volumes;  // by UUID text, upper case
  std::string deactivation = "succeed";
  std::vector<std::pair<std::string, std::string>> calls;
  // Calls told to hang are parked here. Entries are added and never taken out or resumed, so such
  // a call stays open until the process ends.
  std::vector<runtime::Continuation<void>> hanging;
};

// Allocated once and never destroyed, so the detached threads that calls() starts can still lock
// the mutex while main() is returning.
State& state() {
  static auto* value = new State();
  return *value;
}

// Both daemon methods call this before they choose an answer, so a call that goes on to hang is
// listed too. The notification wakes the threads waiting in calls().
void record(const std::string& method, const std::string& argument) {
  std::lock_guard lock(state().mutex);
  state().calls.emplace_back(method, argument);
  state().changed.notify_all();
}

runtime::Async<void> hang() {
  co_await runtime::withContinuation<void>([](runtime::Continuation<void> waiter) {
    std::lock_guard lock(state().mutex);
    state().hanging.push_back(std::move(waiter));
  });
}

runtime::Async<Outcome<XPCMethod::DiscoverServer::Output, XPCMethod::DiscoverServer::Failure>> discover(
    XPCMethod::DiscoverServer::Input input) {
  // advertise() stores under the same uuidString() form after parsing, so a test may send the
  // identifier in either letter case and the lookup still matches.
  const auto key = input.identifier.uuidString();
  record("server/discover", key);
  Volume volume;
  {
    // The entry is copied and the lock dropped before the answer is acted on: hang() takes the
    // same mutex, which is not recursive, so holding it there would deadlock.
    std::lock_guard lock(state().mutex);
    if (auto found = state().volumes.find(key); found != state().volumes.end()) volume = found->second;
  }
  if (volume.answer == "serve") {
    co_return XPCMethod::DiscoverServer::Output{XPCObjectWrapper{volume.endpoint}, volume.options};
  }
  if (volume.answer == "hang") co_await hang();
  // _exit ends the process at once, without a reply, exit handlers or static destructors. The
  // caller sees its connection break instead of a typed failure.
  if (volume.answer == "die") ::_exit(3);
  // "fail" ends here, and so does a volume that was never advertised: its default Volume matches
  // none of the words tested above.
  co_return tl::unexpected(XPCMethod::DiscoverServer::Failure{XPCMethod::DiscoverServer::discoveringServerFailed{}});
}

runtime::Async<Outcome<void, DeactivateDeviceError>> deactivate(XPCMethod::DeactivateDevice::Input input) {
  record("device/deactivate", input.bsdName);
  std::string answer;
  {
    // Copied out for the same reason as in discover(): the lock must be free before hang() is
    // awaited.
    std::lock_guard lock(state().mutex);
    answer = state().deactivation;
  }
  if (answer == "hang") co_await hang();
  if (answer == "detachingDeviceFailed")
    co_return tl::unexpected(DeactivateDeviceError{DeactivateDeviceErrors::detachingDeviceFailed{}});
  if (answer == "removingDiskImageFailed")
    co_return tl::unexpected(DeactivateDeviceError{DeactivateDeviceErrors::removingDiskImageFailed{}});
  // Success is the fallback: "succeed" is not compared, and a word that matches none of the tests
  // above counts as success.
  co_return Outcome<void, DeactivateDeviceError>();
}

// Fills one row of the table that discover() reads. Text that does not parse as a UUID leaves the
// table as it was, and the reply is an empty dictionary either way.
runtime::Async<xpc::Object> advertise(xpc::Object input) {
  Volume volume;
  volume.answer = std::string(input.getString("answer"));
  volume.endpoint = input.get("endpoint");
  volume.options.flags = MountOptions::Flags(input.getInt64("flags"));
  if (auto name = input.get("volumeName")) volume.options.volumeName = std::string(name.stringValue());
  auto identifier = UUID::parse(input.getString("identifier"));
  if (identifier) {
    std::lock_guard lock(state().mutex);
    // Advertising a volume again replaces the whole row, so an endpoint or name from the earlier
    // call does not linger.
    state().volumes[identifier->uuidString()] = volume;
  }
  co_return xpc::Object::dictionary();
}

runtime::Async<xpc::Object> setDeactivation(xpc::Object input) {
  // The lock lasts to the end of the coroutine, which is harmless only because nothing here
  // suspends.
  std::lock_guard lock(state().mutex);
  state().deactivation = std::string(input.getString("answer"));
  co_return xpc::Object::dictionary();
}

// Waits on a thread of its own, so the service goes on meanwhile.
runtime::Async<xpc::Object> calls(xpc::Object input) {
  const auto wanted = static_cast<std::size_t>(input.getInt64("count"));
  const auto limit = std::chrono::milliseconds(input.getInt64("milliseconds"));
  co_return co_await runtime::withContinuation<xpc::Object>([wanted, limit](runtime::Continuation<xpc::Object> done) {
    std::thread([wanted, limit, done = std::move(done)]() mutable {
      auto& s = state();
      std::unique_lock lock(s.mutex);
      // The predicate is tested before the first wait, so a count of 0 returns at once. With a
      // count of 3 and only 2 calls recorded, this sleeps until the limit and then lists those 2;
      // the result of the wait is not needed.
      s.changed.wait_for(lock, limit, [&] { return s.calls.size() >= wanted; });
      auto array = xpc::Object::array();
      for (const auto& [method, argument] : s.calls) {
        auto call = xpc::Object::dictionary();
        call.set("method", xpc::Object::string(method));
        call.set("argument", xpc::Object::string(argument));
        array.append(call);
      }
      // Released before resume(), so that whatever the resumed coroutine runs does not find the
      // mutex held.
      lock.unlock();
      auto reply = xpc::Object::dictionary();
      reply.set("calls", array);
      done.resume(std::move(reply));
    }).detach();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const char* service = quarn::testing::peerArgument(argc, argv, "mach-service-name");
  if (!service) return quarn::testing::peerUsageStatus;
  auto dispatcher = XPCDispatcher::make();
  // The daemon's two methods are registered under the catalogue's own descriptors, so the module's
  // typed calls reach them unchanged; the three control methods below pass raw dictionaries.
  dispatcher->registerMethod(XPCMethod::DiscoverServer::descriptor(), discover);
  dispatcher->registerMethod(XPCMethod::DeactivateDevice::descriptor(), deactivate);
  dispatcher->registerMethod(protocol::advertise, advertise);
  dispatcher->registerMethod(protocol::deactivation, setDeactivation);
  dispatcher->registerMethod(protocol::calls, calls);
  auto server = XPCServer::make({XPCServer::Service::machService(service, std::nullopt, dispatcher)});
  return qnxpc::testing::serveUntilEnded(server);
}
