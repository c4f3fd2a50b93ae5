#pragma once
// The module side of the host's file-system interface: the file-system
// object the host asks to probe, load and unload resources, and the
// extension that hands the host that object.
//
// The host calls each operation with a reply handler and takes exactly one
// reply; an operation may reply later, from any thread. Failures travel as
// exceptions (FSError for the host's own and POSIX errors).

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <memory>

#include "platform/fskit/resource.h"
#include "platform/fskit/values.h"
#include "platform/fskit/volume_types.h"

namespace quarn::fskit {

// What a unary file system does for the host.
class FSUnaryFileSystemOperations {
public:
  using ProbeReplyHandler = std::function<void(std::optional<FSProbeResult>, std::exception_ptr)>;
  using LoadReplyHandler = std::function<void(std::shared_ptr<FSVolume>, std::exception_ptr)>;
  using UnloadReplyHandler = std::function<void(std::exception_ptr)>;

  virtual ~FSUnaryFileSystemOperations() = default;

  virtual void probeResource(std::shared_ptr<FSResource> resource, ProbeReplyHandler reply) = 0;
  virtual void loadResource(std::shared_ptr<FSResource> resource, FSTaskOptions options, LoadReplyHandler reply) = 0;
  virtual void unloadResource(std::shared_ptr<FSResource> resource, FSTaskOptions options,
                              UnloadReplyHandler reply) = 0;
  // Called once the module is loaded.
  virtual void didFinishLoading() {}
};

// The host's base of a file system with one resource per volume. Its only
// state is the container status the module reports.
class FSUnaryFileSystem {
public:
  FSUnaryFileSystem() = default;
  FSUnaryFileSystem(const FSUnaryFileSystem&) = delete;
  FSUnaryFileSystem& operator=(const FSUnaryFileSystem&) = delete;
  virtual ~FSUnaryFileSystem() = default;

  FSContainerStatus containerStatus() const { return containerStatus_.load(std::memory_order_acquire); }
  void setContainerStatus(FSContainerStatus status) { containerStatus_.store(status, std::memory_order_release); }

private:
  std::atomic<FSContainerStatus> containerStatus_{FSContainerStatus::notReady};
};

// The extension the host starts: it names the module's file system.
class UnaryFileSystemExtension {
public:
  virtual ~UnaryFileSystemExtension() = default;
  virtual FSUnaryFileSystemOperations& fileSystem() const = 0;
};

}  // namespace quarn::fskit
