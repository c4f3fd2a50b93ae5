#pragma once
// The rules for a chosen mount point. The settings and the server check look
// at the text as entered; the mount looks again after "${user}" (the login
// name the server reported) and "${mac_user}" (the local user's full name)
// were put in, because the server's answer must not lead the volume
// elsewhere. A path with "." or ".." components or control characters is
// refused either way.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::disk {

// The key of the message that refuses `mountPoint`, or nothing when it is
// accepted: "AppDelegate_5" empty, "AppDelegate_1" not absolute (or with
// "."/".." components or control characters), "AppDelegate_2" the root or a
// folder directly below it, "AppDelegate_3" an existing non-folder,
// "AppDelegate_4" neither it nor its parent exists.
std::optional<std::string> mountPointRefusal(std::string_view mountPoint);

// Every "${user}" replaced by `user`, then every "${mac_user}" by `fullUserName`.
std::string expandMountPoint(std::string_view mountPoint, std::string_view user, std::string_view fullUserName);

// The local user's full name (the password database's comment field up to
// its first comma), else the login name.
std::string localFullUserName();

}  // namespace quarn::disk
