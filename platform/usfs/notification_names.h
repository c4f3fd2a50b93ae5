#pragma once
// Names of the notifications that a KSUserFileSystem posts on the default
// notification center, with itself as the sender. Each mount posts exactly
// one of DidMount and MountFailed; a volume that mounted posts DidUnmount
// when it is gone. MountFailed carries the reason as a string under
// kErrorKey.

#include <string_view>

namespace quarn::usfs {

inline constexpr std::string_view kKSUserFileSystemDidMount = "kKSUserFileSystemDidMount";
inline constexpr std::string_view kKSUserFileSystemMountFailed = "kKSUserFileSystemMountFailed";
inline constexpr std::string_view kKSUserFileSystemDidUnmount = "kKSUserFileSystemDidUnmount";
inline constexpr std::string_view kErrorKey = "error";

}  // namespace quarn::usfs
