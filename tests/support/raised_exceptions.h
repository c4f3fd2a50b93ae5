#pragma once
// Counts the exceptions the process raises: every throw and every rethrow
// (std::rethrow_exception, a coroutine handing its failure to the frame
// that awaits it, throw;) starts one unwind of the stack, which is what a
// failure costs. Tests compare counts around the call they watch, on one
// thread at a time: the count is the whole process's.

#include <cstdint>

namespace quarn::testing {

std::uint64_t raisedExceptions();

}  // namespace quarn::testing
