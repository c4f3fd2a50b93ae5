// A process that exits while a pool task still encodes and decodes replies:
// the pool's threads are never joined, so what they code with must outlive
// static destruction, or a daemon crashes on its way out.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "foundation/codable_result.h"
#include "platform/runtime/executor.h"
#include "xpc/xpc_decoder.h"
#include "xpc/xpc_encoder.h"

namespace quarn::qnxpc {
namespace {

struct ExitingReply {
  std::int32_t count = 0;
  std::string note;
  QN_CODABLE(ExitingReply, count, note)
};
struct exitingRefused {
  QN_CODABLE(exitingRefused)
};
struct exitingBusy {
  std::int32_t _0 = 0;
  QN_CODABLE(exitingBusy, _0)
};
using ExitingFailure = std::variant<exitingRefused, exitingBusy>;

std::atomic<std::uint64_t> exitingRounds{0};

// Each type's key set comes into being in the first round, so its destructor,
// were it registered, would run before this handler, registered earlier.
void awaitRoundsAfterStaticDestruction() {
  const auto seen = exitingRounds.load();
  while (exitingRounds.load() < seen + 50) std::this_thread::yield();
}

void codeRepliesForever() {
  const XPCEncoder encoder;
  const XPCDecoder decoder;
  for (;;) {
    decoder.decode<ExitingReply>(encoder.encode(ExitingReply{7, "seven"}));
    decoder.decode<ExitingFailure>(encoder.encode(ExitingFailure(exitingBusy{3})));
    encoder.encode(foundation::CodableResult<ExitingReply, ExitingFailure>{ExitingReply{1, "one"}});
    exitingRounds.fetch_add(1);
  }
}

TEST(XPCExit, APoolTaskCodesRepliesWhileTheProcessExits) {
  EXPECT_EXIT(
      {
        std::atexit(awaitRoundsAfterStaticDestruction);
        runtime::globalExecutor()->enqueue(codeRepliesForever);
        while (exitingRounds.load() == 0) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarn::qnxpc
