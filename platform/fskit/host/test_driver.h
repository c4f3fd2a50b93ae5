#pragma once
// Serves a volume to a test instead of the kernel: the same calls the
// kernel bridge makes, made directly and waited for. The test plays the
// kernel, so it gives back the lookups of the entries it was handed
// (forget) as the kernel would.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/fskit/host/volume_host.h"

namespace quarn::fskit::host {

class TestDriver {
public:
  explicit TestDriver(std::shared_ptr<HostedVolume> volume) : host_(std::move(volume)) {}

  VolumeHost& host() { return host_; }

  Outcome<Done> start() { return wait<Done>([&](auto done) { host_.start(done); }); }
  Outcome<Done> stop() { return wait<Done>([&](auto done) { host_.stop(done); }); }

  // Follows a slash-separated path from the root, one kernel lookup per
  // component (the test gives them back).
  Outcome<Entry> walk(const std::string& path, Caller caller = {});

  // Runs one call of the host and waits for its completion.
  template <class T, class Start>
  static Outcome<T> wait(Start&& start) {
    auto promise = std::make_shared<std::promise<Outcome<T>>>();
    auto future = promise->get_future();
    start(Completion<T>([promise](Outcome<T> outcome) { promise->set_value(std::move(outcome)); }));
    return future.get();
  }

  Outcome<Entry> lookup(KernelNode parent, const std::string& name, Caller caller = {}) {
    return wait<Entry>([&](auto done) { host_.lookup(parent, name, caller, done); });
  }
  Outcome<Entry> make(KernelNode parent, const std::string& name, mode_t mode, Caller caller = {}) {
    return wait<Entry>([&](auto done) { host_.make(parent, name, mode, 0, caller, done); });
  }
  Outcome<struct stat> getattr(KernelNode node, Caller caller = {}) {
    return wait<NodeAttributes>([&](auto done) { host_.getattr(node, caller, done); }).map([](NodeAttributes got) {
      return got.values;
    });
  }
  Outcome<Done> remove(KernelNode parent, const std::string& name, Caller caller = {}) {
    return wait<Done>([&](auto done) { host_.remove(parent, name, caller, done); });
  }
  Outcome<Done> rename(KernelNode parent, const std::string& name, KernelNode newParent, const std::string& newName,
                       unsigned flags = 0, Caller caller = {}) {
    return wait<Done>([&](auto done) { host_.rename(parent, name, newParent, newName, flags, caller, done); });
  }
  Outcome<std::size_t> write(KernelNode node, std::uint64_t offset, const std::string& bytes) {
    FSData contents(bytes);
    return wait<std::size_t>([&](auto done) { host_.write(node, offset, contents, done); });
  }
  // The bytes read, as text.
  Outcome<std::string> read(KernelNode node, std::uint64_t offset, std::size_t length);
  // Every name of a directory, in the volume's order.
  Outcome<std::vector<std::string>> list(KernelNode node, Caller caller = {});
  void forget(KernelNode node, std::uint64_t lookups) { host_.forget(node, lookups); }

private:
  VolumeHost host_;
};

}  // namespace quarn::fskit::host
