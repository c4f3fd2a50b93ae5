#pragma once
// The kernel reads a FUSE file ahead by its mount's read-ahead window, and a
// read() larger than the window still reaches the file system in pieces of
// the window: 128 KiB unless raised, which the file system cannot do from
// its INIT answer (that can only lower it). Every piece costs the volume a
// round trip through the module to its server, so the host raises the
// window of its own mount to the largest request it can take, where it may
// (root may; other users keep the kernel's window).

#include <cstddef>
#include <optional>
#include <string>

namespace quarn::fskit::host {

// Raises the read-ahead window of the FUSE mount at `mountPoint` (absolute,
// without symbolic links, as the mount table shows it) to at least `bytes`;
// a wider window is kept. Only a FUSE mount is touched: the topmost mount
// there is looked up in the mount table, not through the path, whose file
// system would have to answer and whose folders another user may change.
// Answers why the window stays as it is, or nothing once it is wide enough.
std::optional<std::string> widenReadAhead(const std::string& mountPoint, std::size_t bytes);

}  // namespace quarn::fskit::host
