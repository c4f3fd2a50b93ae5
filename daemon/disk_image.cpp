/*
 * Runs the disk-image tool as a child process and turns its exit status and output into results or
 * errors. The argument lists come from the command functions, which all go through toolCommand and
 * so get the child time limit. Creating and detaching need only the status and discard the output,
 * while attaching and listing capture it. The look-ups by device and by image both search
 * attachedEntities, which runs the tool anew on each call, so nothing is cached between them.
 */
#include "daemon/disk_image.h"

#include <string_view>

#include <fmt/format.h>

#include "daemon/child_deadline.h"
#include "foundation/process_result.h"
#include "platform/bundle/property_list.h"
#include "platform/system/system_paths.h"

namespace quarn::daemon {

namespace {

std::string_view kindName(DiskImageError::Kind kind) {
  switch (kind) {
    case DiskImageError::Kind::createFailed: return "createFailed";
    case DiskImageError::Kind::attachFailed: return "attachFailed";
    case DiskImageError::Kind::detachFailed: return "detachFailed";
    case DiskImageError::Kind::attachDeviceLookupFailed: return "attachDeviceLookupFailed";
  }
  // Reached only for a value outside the enumeration, as the switch covers every named kind.
  return "unknown";
}

process::LaunchOptions toolCommand(std::vector<std::string> arguments, process::Stdio output) {
  process::LaunchOptions options;
  options.executable = system::systemPath(system::SystemPath::diskImageTool).string();
  options.arguments = std::move(arguments);
  options.standardOutput = output;
  return ChildDeadline::limited(std::move(options));
}

// A termination other than an exit becomes 128 plus its status, as shells report signals: an exit
// with 1 stays 1, while signal 9 gives 137.
std::int32_t statusOf(const process::Termination& termination) {
  if (termination.reason == process::Termination::Reason::exit) return termination.status;
  return 128 + termination.status;
}

// Returns a view into the caller's text, which must outlive it; text of blanks alone gives an
// empty view. "/dev/disk7\t\n" becomes "/dev/disk7".
std::string_view trimmed(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// The result refers to a value of the dictionary, so the parsed list has to stay alive while it is
// used.
const bundle::PropertyList& required(const bundle::PropertyList& dictionary, std::string_view key) {
  const bundle::PropertyList* value = dictionary.find(key);
  if (!value) throw std::runtime_error(fmt::format("disk-image listing: missing key \"{}\"", key));
  return *value;
}

template <class T>
const T& requiredAs(const bundle::PropertyList& value, std::string_view key) {
  const T* typed = value.as<T>();
  if (!typed) throw std::runtime_error(fmt::format("disk-image listing: \"{}\" has another type", key));
  return *typed;
}

}  // namespace

DiskImageError::DiskImageError(Kind kind, std::int32_t status)
    : std::runtime_error(fmt::format("{}(status: {})", kindName(kind), status)), kind_(kind), status_(status) {}

namespace DiskImage {

process::LaunchOptions createCommand(const std::filesystem::path& image, std::uint64_t size) {
  return toolCommand({"create", "-size", std::to_string(size), "-layout", "NONE", "--", image.string()},
                     process::Stdio::null());
}

process::LaunchOptions attachCommand(const std::filesystem::path& image) {
  return toolCommand({"attach", "-nomount", "--", image.string()}, process::Stdio::capture());
}

process::LaunchOptions infoCommand() { return toolCommand({"info", "-plist"}, process::Stdio::capture()); }

process::LaunchOptions detachCommand(const std::string& bsdName) {
  // The "--" ends the options, so the tool cannot take an operand that begins with a dash for one.
  return toolCommand({"detach", "--", bsdName}, process::Stdio::null());
}

runtime::Async<void> create(std::filesystem::path image, std::uint64_t size) {
  process::LaunchOptions command = createCommand(image, size);
  std::int32_t status = co_await foundation::runProcess(std::move(command));
  if (status != 0) throw DiskImageError(DiskImageError::Kind::createFailed, status);
}

runtime::Async<std::filesystem::path> attach(std::filesystem::path image) {
  process::LaunchOptions command = attachCommand(image);
  process::Outcome outcome = co_await process::run(std::move(command));
  if (!outcome.termination.succeeded()) {
    throw DiskImageError(DiskImageError::Kind::attachFailed, statusOf(outcome.termination));
  }
  // Success without output means that the tool named no device, hence the separate kind with
  // status 0. Text that is there is only trimmed, not checked to be a device path;
  // activateVirtualDevice does that.
  if (outcome.output.empty()) throw DiskImageError(DiskImageError::Kind::attachDeviceLookupFailed, 0);
  co_return std::filesystem::path(std::string(trimmed(outcome.output)));
}

runtime::Async<std::optional<std::filesystem::path>> imageURL(std::string bsdName) {
  std::optional<Entities> entities = co_await attachedEntities();
  if (!entities) co_return std::nullopt;
  for (const auto& [image, devEntry] : *entities) {
    // Compares the whole entry, so "disk1" does not match "/dev/disk12". The empty result below
    // means the same to the caller as a failed listing.
    if (devEntry == "/dev/" + bsdName) co_return image;
  }
  co_return std::nullopt;
}

runtime::Async<void> detach(std::string bsdName) {
  process::LaunchOptions command = detachCommand(bsdName);
  std::int32_t status = co_await foundation::runProcess(std::move(command));
  if (status != 0) throw DiskImageError(DiskImageError::Kind::detachFailed, status);
}

// Gives one pair per entity, so an image with two entities appears twice under the same path. A
// missing key or a wrong type throws and drops the pairs gathered so far, which keeps callers from
// acting on part of a listing.
Entities entitiesInListing(const std::string& listing) {
  bundle::PropertyList info = bundle::parsePropertyList(listing);
  Entities entries;
  for (const auto& image : requiredAs<bundle::PropertyList::Array>(required(info, "images"), "images")) {
    const auto& path = requiredAs<std::string>(required(image, "image-path"), "image-path");
    const auto& entities =
        requiredAs<bundle::PropertyList::Array>(required(image, "system-entities"), "system-entities");
    for (const auto& entity : entities) {
      entries.emplace_back(path, requiredAs<std::string>(required(entity, "dev-entry"), "dev-entry"));
    }
  }
  return entries;
}

runtime::Async<std::optional<Entities>> attachedEntities() {
  process::LaunchOptions command = infoCommand();
  process::Outcome outcome = co_await process::run(std::move(command));
  // Nothing is returned for a failed or silent tool, whereas a good listing without images gives
  // an empty list; detachUnusedDevices relies on that difference.
  if (!outcome.termination.succeeded() || outcome.output.empty()) co_return std::nullopt;
  // The whole listing is well-formed before any caller takes a match.
  co_return entitiesInListing(outcome.output);
}

runtime::Async<std::vector<std::string>> devicesOf(std::filesystem::path image) {
  std::optional<Entities> entities;
  // This serves the clean-up after an unexpected attach result, so a listing error becomes an
  // empty answer and does not replace the error the caller is about to throw.
  try {
    entities = co_await attachedEntities();
  } catch (const std::exception&) {
    entities.reset();
  }
  std::vector<std::string> devices;
  if (!entities) co_return devices;
  for (const auto& [path, devEntry] : *entities) {
    // rfind from position 0 can match only at the start, which makes it a prefix test; substr(5)
    // then drops "/dev/". An entry "/dev/disk7s1" comes back as "disk7s1", so the caller filters
    // the names with isDeviceName.
    if (path == image && devEntry.rfind("/dev/", 0) == 0) devices.push_back(devEntry.substr(5));
  }
  co_return devices;
}

}  // namespace DiskImage
}  // namespace quarn::daemon
