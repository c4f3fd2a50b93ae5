#pragma once
// Adapters served by real peers, driven as the host drives them: a test
// makes a volume object of either generation against the scripted FUSE
// server, calls its entries with reply handlers and waits for the one reply
// each must give. After every test each reply handler has been called
// exactly once, and the server's lookup ledger equals the item stores.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fsmodule/adapters/golden_gate_volume.h"
#include "fsmodule/adapters/sequoia_volume.h"
#include "fsmodule/volume/tests/served_volume.h"
#include "platform/fskit/errors.h"
#include "platform/runtime/main.h"

namespace quarn::fsmodule::adapters::testing {

using namespace quarn::fsmodule::testing;
using fuse::fuse_opcode;

// The error a reply carried: its domain and code, or the text of an error
// that is no FSError.
struct HostError {
  std::string domain;
  std::int64_t code = 0;
  std::string text;
  friend bool operator==(const HostError&, const HostError&) = default;
  friend std::ostream& operator<<(std::ostream& out, const HostError& e) {
    return out << e.domain << " " << e.code << " " << e.text;
  }
};
inline std::optional<HostError> hostErrorOf(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const fskit::FSError& e) {
    return HostError{e.domain(), e.code(), ""};
  } catch (const std::exception& e) {
    return HostError{"", 0, e.what()};
  } catch (...) {
    return HostError{"", 0, "unknown"};
  }
}
inline HostError posix(int value) { return {std::string(fskit::NSPOSIXErrorDomain), value, ""}; }

// One reply: the values it carried and its error.
template <class... Values>
struct Reply {
  std::tuple<Values...> values;
  std::exception_ptr error;

  std::optional<HostError> failure() const { return hostErrorOf(error); }
  template <std::size_t I = 0>
  const auto& value() const {
    return std::get<I>(values);
  }
};

// Counts the calls of the reply handlers a test hands out.
class ReplyLedger {
public:
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
  };
  std::shared_ptr<Slot> open() {
    auto slot = std::make_shared<Slot>();
    std::lock_guard lock(mutex_);
    slots_.push_back(slot);
    return slot;
  }
  void expectEachAnsweredOnce() {
    std::lock_guard lock(mutex_);
    for (const auto& slot : slots_) {
      std::lock_guard slotLock(slot->mutex);
      EXPECT_EQ(slot->calls, 1) << "a reply handler was not called exactly once";
    }
  }

private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Slot>> slots_;
};

class AdapterTest : public ServedVolume {
protected:
  void TearDown() override {
    replies.expectEachAnsweredOnce();
    ServedVolume::TearDown();
    for (const auto& volume : volumes) {
      if (auto deactivation = volume->deviceDeactivation(); deactivation.valid()) {
        runtime::blockingWait(deactivation.value());
      }
    }
  }

  // The scripted server's volume, advertised and served through a volume
  // object of the generation `Adapter`.
  template <class Adapter>
  std::shared_ptr<Adapter> served(std::uint32_t initFlags = 0) {
    peer.clearScript();  // a server's script starts with its volume's
    peer.serveStandardVolume(initFlags);
    const UUID uuid = UUID::random();
    daemon.advertise(uuid, FakeDaemon::Discovery::serve, peer.endpoint(), 1);
    auto adapter = runtime::blockingWait(
        Adapter::make(deviceHolding(folder, deviceBytes(uuid), 512, "loop7"), kQuarnLocalBuild, testClock()));
    volumes.push_back(adapter->volume);
    return adapter;
  }

  // Calls `start` with a reply handler and answers at once; wait() then
  // waits (ten seconds at most) for the reply.
  template <class... Values>
  class Pending {
  public:
    Pending(std::shared_ptr<ReplyLedger::Slot> slot, std::shared_ptr<std::optional<Reply<Values...>>> received)
        : slot_(std::move(slot)), received_(std::move(received)) {}
    Reply<Values...> wait() {
      std::unique_lock lock(slot_->mutex);
      if (!slot_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return slot_->calls > 0; })) {
        throw std::runtime_error("no reply within ten seconds");
      }
      return std::move(**received_);
    }

  private:
    std::shared_ptr<ReplyLedger::Slot> slot_;
    std::shared_ptr<std::optional<Reply<Values...>>> received_;
  };
  template <class... Values, class Start>
  Pending<Values...> begin(Start start) {
    auto slot = replies.open();
    auto received = std::make_shared<std::optional<Reply<Values...>>>();
    fskit::FSReplyHandler<Values...> handler = [slot, received](Values... values, std::exception_ptr error) {
      std::lock_guard lock(slot->mutex);
      if (++slot->calls == 1) received->emplace(Reply<Values...>{{std::move(values)...}, std::move(error)});
      slot->changed.notify_all();
    };
    start(std::move(handler));
    return Pending<Values...>(std::move(slot), std::move(received));
  }
  // Calls `start` with a reply handler and waits for its reply.
  template <class... Values, class Start>
  Reply<Values...> call(Start start) {
    return begin<Values...>(std::move(start)).wait();
  }
  // The same for a handler without arguments.
  template <class Start>
  void callCompletion(Start start) {
    auto slot = replies.open();
    start(fskit::FSCompletionHandler([slot] {
      std::lock_guard lock(slot->mutex);
      ++slot->calls;
      slot->changed.notify_all();
    }));
    std::unique_lock lock(slot->mutex);
    if (!slot->changed.wait_for(lock, std::chrono::seconds(10), [&] { return slot->calls > 0; })) {
      throw std::runtime_error("no reply within ten seconds");
    }
  }

  ReplyLedger replies;
};

// Whether `capture` holds a message that starts with `prefix`, waiting ten
// seconds at most for it.
inline bool awaitLogStarting(const log::CaptureSink& capture, std::string_view prefix) {
  for (int i = 0; i < 10'000; ++i) {
    for (const auto& message : capture.messages()) {
      if (message.starts_with(prefix)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// An item the host holds that no volume made.
class ForeignItem final : public fskit::FSItem {};
inline fskit::FSItemRef foreignItem() { return std::make_shared<ForeignItem>(); }

// The caller of the newer generation's calls in these tests.
inline constexpr fskit::FSContext kCaller{501, 20};

constexpr std::uint32_t kDirectoryMode = 040755;

inline void resetRequestedAttributes() {
  const fskit::FSItemAttribute none;
  fskit::FSLookupItemResult::setRequestedAttributes(none);
  fskit::FSRemoveItemResult::setRequestedAttributes(none);
  fskit::FSRenameItemResult::setRequestedAttributes(none);
  fskit::FSCreateItemResult::setRequestedAttributes(none);
  fskit::FSCreateSymlinkResult::setRequestedAttributes(none);
  fskit::FSCreateLinkResult::setRequestedAttributes(none);
  fskit::FSReadFileResult::setRequestedAttributes(none);
  fskit::FSWriteFileResult::setRequestedAttributes(none);
  fskit::FSReadSymlinkResult::setRequestedAttributes(none);
  fskit::FSSetAttributesResult::setRequestedAttributes(none);
  fskit::FSGetAttributesResult::setRequestedAttributes(none);
}

// Both generations served side by side, their roots handed out.
class TwoGenerationsTest : public AdapterTest {
protected:
  void SetUp() override { serveBoth(); }
  void serveBoth(std::uint32_t initFlags = 0) {
    newer = served<GoldenGateVolume>(initFlags);
    older = served<SequoiaVolume>(initFlags);
    newerRoot = call<std::shared_ptr<fskit::FSActivateResult>>(
                    [&](auto reply) { newer->activateVolume({}, std::move(reply)); })
                    .value()
                    ->rootItem;
    olderRoot = call<fskit::FSItemRef>([&](auto reply) { older->activate({}, std::move(reply)); }).value();
  }
  // Every result class wants no attributes again after a test.
  void TearDown() override {
    resetRequestedAttributes();
    AdapterTest::TearDown();
  }

  Reply<std::shared_ptr<fskit::FSLookupItemResult>> lookUpNewer(const fskit::FSItemRef& directory, const fskit::FSFileName& name) {
    return call<std::shared_ptr<fskit::FSLookupItemResult>>(
        [&](auto reply) { newer->lookupItem(name, directory, kCaller, std::move(reply)); });
  }
  Reply<fskit::FSItemRef, std::optional<fskit::FSFileName>> lookUpOlder(const fskit::FSItemRef& directory, const fskit::FSFileName& name) {
    return call<fskit::FSItemRef, std::optional<fskit::FSFileName>>(
        [&](auto reply) { older->lookupItem(name, directory, std::move(reply)); });
  }
  // The requests sent since `from`, by opcode, once at least `count` of
  // them arrived (a request whose answer nobody waits for may still be on
  // its way).
  std::vector<fuse_opcode> opcodesSince(std::size_t from, std::size_t count = 0) {
    if (count > 0) peer.awaitRequests(from + count);
    std::vector<fuse_opcode> opcodes;
    auto all = peer.requests();
    for (std::size_t i = from; i < all.size(); ++i) opcodes.push_back(all[i].opcode());
    return opcodes;
  }

  std::shared_ptr<GoldenGateVolume> newer;
  std::shared_ptr<SequoiaVolume> older;
  fskit::FSItemRef newerRoot, olderRoot;
};


}  // namespace quarn::fsmodule::adapters::testing
