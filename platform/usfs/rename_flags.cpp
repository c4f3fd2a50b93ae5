/*
 * Matches the whole flag word rather than single bits, so a combination such as 3 finds no case
 * and gives nullopt.
 */
#include "platform/usfs/rename_flags.h"

#include <stdio.h>

#include "platform/usfs/delegate.h"

namespace quarn::usfs {

std::optional<std::uint64_t> moveOptionsForRenameFlags(unsigned int flags) {
  switch (flags) {
    case 0:
      return 0;
    case RENAME_NOREPLACE:
      return kMoveOptionNoReplace;
    case RENAME_EXCHANGE:
      return kMoveOptionExchange;
    default:
      return std::nullopt;
  }
}

}  // namespace quarn::usfs
