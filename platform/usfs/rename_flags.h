#pragma once
// Linux rename flags (renameat2) as the options of the delegate's move.
// The two numberings cross: RENAME_NOREPLACE is 1 on Linux but the move's
// kMoveOptionNoReplace is 2, RENAME_EXCHANGE is 2 but kMoveOptionExchange
// is 1, so the flags are never passed through unchanged.

#include <cstdint>
#include <optional>

namespace quarn::usfs {

// nullopt for flags that have no move option (RENAME_WHITEOUT, both flags
// together, unknown bits): such a rename is answered EINVAL.
std::optional<std::uint64_t> moveOptionsForRenameFlags(unsigned int flags);

}  // namespace quarn::usfs
