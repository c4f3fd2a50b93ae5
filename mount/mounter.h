#pragma once
// One mount attempt: run the host application's install, connect to the
// daemon's mount service, send the "mount" request and read its reply.
//
// The request (backend "fskit") and its reply are the catalogue's mount
// record; the request is waited for without a time limit.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/xpc/object.h"

namespace quarn::mount {

struct Mounter {
  // The install run: exited non-zero with `status`, or did not start.
  struct InstallFailed {
    std::optional<std::int32_t> status;
  };
  // The daemon's answer other than success: its code, and the mount
  // command's status for code 7.
  struct MountFailed {
    std::int64_t code = 0;
    std::int32_t mountCommandStatus = 0;
  };
  struct SettingPeerRequirementFailed {};
  struct UnpackingReplyFailed {};
  using Error = std::variant<InstallFailed, MountFailed, SettingPeerRequirementFailed, UnpackingReplyFailed>;

  static std::optional<InstallFailed> install(bool force, const std::vector<std::string>& components);
  static xpc::Object pack(const xpc::Object& endpoint, const std::string& mountPoint,
                          const std::vector<std::string>& options);
  // Nothing on success.
  static std::optional<Error> unpack(const xpc::Object& reply);
  // install, connect, pack, send and unpack; nothing on success.
  static std::optional<Error> mount(const xpc::Object& endpoint, const std::string& mountPoint,
                                    const std::vector<std::string>& options);
};

}  // namespace quarn::mount
