/*
 * Keeps the fatal-error call out of line, so message.h needs no fatal.h.
 */
#include "fsmodule/channel/message.h"

#include "platform/system/fatal.h"

namespace quarn::channel::detail {

void negativeByteCount(unsigned line) { system::fatalError("QNChannel/Message", line); }

}  // namespace quarn::channel::detail
