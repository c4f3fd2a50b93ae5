#pragma once
// One mount attempt: run the host application's install, connect to the
// daemon's mount service, send the "mount" request and read its reply.
//
// Request (on "kx.quarn.mount", waited for without a time limit):
//   {"method": "mount", "input": {"backend": "fskit", "endpoint": <endpoint>,
//    "mountPoint": <path>, "options": [<option>, ...]}}
// Reply: {"output": {"error": int64, "mountCommandStatus": int64}}.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/xpc/object.h"

namespace quarn::mount {

inline constexpr const char* kMountServiceName = "kx.quarn.mount";
namespace MountKeys {
inline constexpr const char* method = "method";
inline constexpr const char* methodName = "mount";
inline constexpr const char* input = "input";
inline constexpr const char* output = "output";
inline constexpr const char* backend = "backend";
inline constexpr const char* endpoint = "endpoint";
inline constexpr const char* mountPoint = "mountPoint";
inline constexpr const char* options = "options";
inline constexpr const char* error = "error";
inline constexpr const char* mountCommandStatus = "mountCommandStatus";
}  // namespace MountKeys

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
