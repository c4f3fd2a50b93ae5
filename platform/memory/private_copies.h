#pragma once
// Private copies in a copy-on-write mapping of a file. A MAP_PRIVATE view of
// a shared file shows the file's current pages until the process writes one:
// from then on that page is a private copy, which the file's later changes
// never reach. Dropping those copies makes the whole view current again, so
// one view can be kept and reused for a file whose contents change between
// uses, instead of a fresh mapping (and its page faults) per use.
//
// Which pages are copies is read from /proc/self/pagemap: a page present
// without being a file's page is a copy, and so is a swapped-out page (the
// file's own pages are never swapped through this mapping's entries).

#include <cstddef>

namespace quarn::memory {

// Drops every private copy among the pages of [start, start + length) of a
// MAP_PRIVATE file mapping (rounded out to pages), so that each page shows the
// file again. False when it cannot tell which pages are copies or cannot drop
// them (no /proc, say): the view may then still hold copies.
bool dropPrivateCopies(void* start, std::size_t length);

}  // namespace quarn::memory
