/*
 * Picks the adapter that turns a loaded volume object into a HostedVolume, and maps the exceptions
 * volumes report to the errno values the host answers with.
 */
#include "platform/fskit/host/volume_binding.h"

#include <cerrno>
#include <stdexcept>

#include "platform/fskit/errors.h"
#include "platform/fskit/host/host_log.h"
#include "platform/fskit/volume_handlers.h"
#include "platform/fskit/volume_operations.h"

namespace quarn::fskit::host {

// A null pointer gives EIO unlogged. POSIX code 2 comes back as 2; code 0 is no errno, so it is
// logged and becomes EIO.
int errnoOf(const std::exception_ptr& error) {
  if (!error) return EIO;
  try {
    std::rethrow_exception(error);
  } catch (const FSError& failure) {
    if (failure.domain() == NSPOSIXErrorDomain && failure.code() > 0) return static_cast<int>(failure.code());
    if (failure.is(FSErrorCode::invalidDirectoryCookie)) return EINVAL;
    hostLog().error("A volume call failed: %s", failure.what());
  } catch (const std::exception& failure) {
    hostLog().error("A volume call failed: %s", failure.what());
  } catch (...) {
    hostLog().error("A volume call failed with an unknown error");
  }
  return EIO;
}

// The newer protocol is tried first, so an object adopting both is bound as the newer one; a null
// volume matches neither cast and throws.
std::shared_ptr<HostedVolume> bindVolume(std::shared_ptr<FSVolume> volume) {
  if (dynamic_cast<FSVolumeHandler*>(volume.get())) return bindNewerGeneration(std::move(volume));
  if (dynamic_cast<FSVolumeOperations*>(volume.get())) return bindOlderGeneration(std::move(volume));
  throw std::invalid_argument("the volume adopts no volume protocol the host knows");
}

}  // namespace quarn::fskit::host
