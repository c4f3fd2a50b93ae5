#pragma once
// DiskImage: the system's disk-image tool (SystemPath::diskImageTool), run
// once per operation with an argument vector ("--" before every operand) and
// awaited to its end. Output that is read comes through a pipe read while
// the tool runs and is used only after its exit status was checked.
//
// create, attach and detach throw DiskImageError for a non-zero exit status;
// imageURL answers nothing instead. Every other failure (the tool could not
// be started, its listing is no property list of the expected shape) passes
// through as it is, except where a call says otherwise.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process.h"
#include "platform/runtime/async.h"

namespace quarn::daemon {

class DiskImageError : public std::runtime_error {
public:
  enum class Kind { createFailed, attachFailed, detachFailed, attachDeviceLookupFailed };
  DiskImageError(Kind kind, std::int32_t status);
  Kind kind() const { return kind_; }
  std::int32_t status() const { return status_; }

private:
  Kind kind_;
  std::int32_t status_;
};

namespace DiskImage {

process::LaunchOptions createCommand(const std::filesystem::path& image, std::uint64_t size);
process::LaunchOptions attachCommand(const std::filesystem::path& image);
process::LaunchOptions infoCommand();
process::LaunchOptions detachCommand(const std::string& bsdName);

// Creates the image file; the tool refuses a file that exists already.
runtime::Async<void> create(std::filesystem::path image, std::uint64_t size);
// Attaches without mounting; the device node's path as the tool printed it.
runtime::Async<std::filesystem::path> attach(std::filesystem::path image);
// The image file behind the attached device "/dev/<bsdName>", if the tool
// lists one.
runtime::Async<std::optional<std::filesystem::path>> imageURL(std::string bsdName);
runtime::Async<void> detach(std::string bsdName);

// The BSD names (disk<N>) the tool lists for the image; nothing when the
// listing cannot be had, for whatever reason.
runtime::Async<std::vector<std::string>> devicesOf(std::filesystem::path image);

// (image path, device entry) of every attached image's entities, in the
// listing's order.
using Entities = std::vector<std::pair<std::filesystem::path, std::string>>;
// The entities of the tool's "info -plist" listing; throws
// bundle::PropertyListError or std::runtime_error for a listing of another
// shape.
Entities entitiesInListing(const std::string& listing);
// The entities the tool lists now (infoCommand); nothing when it failed or
// printed nothing.
runtime::Async<std::optional<Entities>> attachedEntities();

}  // namespace DiskImage
}  // namespace quarn::daemon
