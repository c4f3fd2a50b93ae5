#pragma once
// In-place updates: derive a modified value without naming a temporary.

#include <utility>

namespace quarn::foundation {

// Applies `update` to `value` (moved in) and returns the result. When the
// update throws, the value is destroyed and the exception passes on.
template <class T, class Update>
T with(T value, Update&& update) {
  std::forward<Update>(update)(value);
  return value;
}

// Applies `update` to the value at `pointer`; changes made before a throw stay.
template <class T, class Update>
void withPointer(T* pointer, Update&& update) {
  std::forward<Update>(update)(*pointer);
}

}  // namespace quarn::foundation
