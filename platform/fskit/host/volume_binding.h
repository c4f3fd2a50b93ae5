#pragma once
// The host's calls (hosted_volume.h) bound to a loaded volume object of
// either interface generation: the newer one when the object adopts its
// volume handler, the older one otherwise. Protocols a volume does not adopt
// answer as the host does without them (no open/close calls, access allowed,
// ENOTSUP for extended attributes and for reads and writes).

#include <exception>
#include <memory>

#include "platform/fskit/host/hosted_volume.h"

namespace quarn::fskit::host {

// Throws std::invalid_argument for an object that adopts neither
// generation's volume protocol.
std::shared_ptr<HostedVolume> bindVolume(std::shared_ptr<FSVolume> volume);

// The errno a volume's error stands for: a POSIX error's own, EIO for any
// other (which is logged).
int errnoOf(const std::exception_ptr& error);

// Completes `done` with the errno of a volume's error.
template <class T>
void fail(const Completion<T>& done, const std::exception_ptr& error) {
  done(tl::unexpected(errnoOf(error)));
}

// The generations, for tests that pick one.
std::shared_ptr<HostedVolume> bindOlderGeneration(std::shared_ptr<FSVolume> volume);
std::shared_ptr<HostedVolume> bindNewerGeneration(std::shared_ptr<FSVolume> volume);

}  // namespace quarn::fskit::host
