/*
 * Pins the translation of renameat2 flags into move options; combined or unsupported flags have
 * none and give nullopt.
 */
#include "platform/usfs/rename_flags.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include "platform/usfs/delegate.h"

namespace quarn::usfs {
namespace {

// Linux numbers RENAME_NOREPLACE 1 and RENAME_EXCHANGE 2; the move's options
// number them the other way round.
TEST(RenameFlags, MapToTheMoveOptionsByMeaningNotByNumber) {
  struct Case {
    unsigned int flags;
    std::optional<std::uint64_t> options;
  };
  const Case cases[] = {
      {0, 0},
      {RENAME_NOREPLACE, kMoveOptionNoReplace},
      {RENAME_EXCHANGE, kMoveOptionExchange},
      {RENAME_NOREPLACE | RENAME_EXCHANGE, std::nullopt},
      {RENAME_WHITEOUT, std::nullopt},
      {0x80, std::nullopt},
  };
  // These two asserts keep the table meaningful: since the numberings are crossed, passing a flag
  // through unchanged would turn a no-replace move into an exchange, and the table would catch it.
  static_assert(RENAME_NOREPLACE == 1 && RENAME_EXCHANGE == 2);
  static_assert(kMoveOptionExchange == 1 && kMoveOptionNoReplace == 2);
  for (const auto& [flags, options] : cases) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(moveOptionsForRenameFlags(flags), options);
  }
}

}  // namespace
}  // namespace quarn::usfs
