#pragma once
// The module's file system as the host sees it: it tells whether a resource
// is one of its volumes (probe), makes the volume's adapter for it (load)
// and lets it go (unload). Each host call with a reply handler runs as a
// task of its own and replies once, after the call has returned.
//
// Which adapter a load makes depends on the system version: the newer
// interface generation from 27.0 on, the older one below. The adapters sit
// above this layer, so the program hands in the function that makes them.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fsmodule/volume/build_identity.h"
#include "platform/fskit/unary_file_system.h"
#include "platform/runtime/async.h"

namespace quarn::fsmodule {

enum class AdapterGeneration { sequoia, goldenGate };

class FileSystem : public fskit::FSUnaryFileSystem, public fskit::FSUnaryFileSystemOperations {
public:
  using AdapterFactory = std::function<runtime::Async<std::shared_ptr<fskit::FSVolume>>(
      AdapterGeneration generation, std::shared_ptr<fskit::FSResource> resource)>;

  // The probe's container: the same for every resource.
  static constexpr fskit::FSContainerIdentifier kContainerIdentifier{
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x51, 0x75, 0x61, 0x72, 0x6E, 0x46, 0x53}};
  static constexpr std::string_view kProbeName = "Quarn Volume";

  // Logs "Create FileSystem (version=...)" with `bundleVersion`, or
  // "unknown" without one.
  FileSystem(const BuildIdentity& build, AdapterFactory makeAdapter, std::optional<std::string> bundleVersion);

  // The generation a load on this system makes.
  static AdapterGeneration adapterGeneration();

  runtime::Async<fskit::FSProbeResult> probe(std::shared_ptr<fskit::FSResource> resource);
  runtime::Async<std::shared_ptr<fskit::FSVolume>> load(std::shared_ptr<fskit::FSResource> resource,
                                                        fskit::FSTaskOptions options);
  runtime::Async<void> unload(std::shared_ptr<fskit::FSResource> resource, fskit::FSTaskOptions options);

  void probeResource(std::shared_ptr<fskit::FSResource> resource, ProbeReplyHandler reply) override;
  void loadResource(std::shared_ptr<fskit::FSResource> resource, fskit::FSTaskOptions options,
                    LoadReplyHandler reply) override;
  void unloadResource(std::shared_ptr<fskit::FSResource> resource, fskit::FSTaskOptions options,
                      UnloadReplyHandler reply) override;
  void didFinishLoading() override;

  const BuildIdentity& build() const { return build_; }

private:
  const BuildIdentity build_;
  AdapterFactory makeAdapter_;
};

// The extension the host starts: it hands the host the module's file system.
class FileSystemExtension : public fskit::UnaryFileSystemExtension {
public:
  explicit FileSystemExtension(FileSystem& fileSystem) : fileSystem_(fileSystem) {}
  fskit::FSUnaryFileSystemOperations& fileSystem() const override { return fileSystem_; }

private:
  FileSystem& fileSystem_;
};

}  // namespace quarn::fsmodule
