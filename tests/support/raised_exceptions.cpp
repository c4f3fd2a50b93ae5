#include "tests/support/raised_exceptions.h"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<std::uint64_t> raised{0};

template <class Function>
Function next(const char* name) {
  // The unwinder's own entry, behind this executable's definition.
  auto* found = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
  if (found == nullptr) std::abort();
  return found;
}

}  // namespace

// The C++ runtime starts every throw and rethrow through these two entries;
// being defined in the executable, these definitions come first.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  static const auto original = next<_Unwind_Reason_Code (*)(_Unwind_Exception*)>("_Unwind_RaiseException");
  raised.fetch_add(1, std::memory_order_relaxed);
  return original(exception);
}

extern "C" _Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception) {
  static const auto original = next<_Unwind_Reason_Code (*)(_Unwind_Exception*)>("_Unwind_Resume_or_Rethrow");
  raised.fetch_add(1, std::memory_order_relaxed);
  return original(exception);
}

namespace quarn::testing {

std::uint64_t raisedExceptions() { return raised.load(std::memory_order_relaxed); }

}  // namespace quarn::testing
