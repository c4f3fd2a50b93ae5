#pragma once
// How the volume turns a failure of the server connection into the POSIX
// code it answers the framework: one column per operation, one row per code
// of the connection's domain (codes not in a row, and codes of other
// domains, take the column's last row). An error already in the POSIX
// domain is handed on unchanged.
//
// Code 2 (unauthorised) also unmounts the volume in every column but the
// lookup's. A lookup additionally says what becomes of the path's node.

#include <optional>

#include "disk/webdav/dav_error.h"

namespace quarn::disk {

enum class ErrorColumn { listing, lookup, createDirectory, setDates, move, remove, upload };

// What a failed lookup does with the path's node.
enum class NodeFate {
  keep,
  // Loses its resource and children, becomes absent and is cached again,
  // so repeated lookups within its validity answer from it.
  reset,
  // Removed from the node cache.
  dropped,
};

struct Translation {
  // No code: the operation succeeds after all (a DELETE of what is gone),
  // or, for a lookup, answers nothing without an error.
  std::optional<int> posixCode;
  bool unmount = false;
  NodeFate fate = NodeFate::keep;
};

// `cannotWrite` decides code 7 of a lookup: EACCES where the user may not
// write, ENOENT elsewhere.
Translation translate(ErrorColumn column, const DavError& error, bool cannotWrite = false);

}  // namespace quarn::disk
