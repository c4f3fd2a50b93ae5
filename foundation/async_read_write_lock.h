#pragma once
// AsyncReadWriteLock: shared (reading) and exclusive (writing) holds for
// tasks, which suspend instead of blocking while they wait. A reader may ask
// to become the writer (upgrade) and a writer may become a reader again
// (downgrade). The lock records counts, not owners.
//
// Admission: a free lock is granted at once; a reading request joins a
// read-held lock at once, even past queued writers and a pending upgrade;
// every other request queues and is admitted first come, first served (the
// longest fitting prefix of the queue). At most one upgrade may be pending: a
// second one answers false at once, so two upgraders never wait on each other.
// Waiting ignores cancellation and has no time limit.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "foundation/protected.h"
#include "platform/runtime/async.h"
#include "platform/runtime/continuation.h"

namespace quarn::foundation {

class AsyncReadWriteLock {
public:
  enum class Mode { reading, writing };  // reading < writing

  runtime::Async<void> lock(Mode mode);
  bool tryLock(Mode mode);
  // The caller holds a read lock. True: it now holds the write lock; false: it
  // still holds its read lock (another upgrade was pending).
  runtime::Async<bool> upgrade();
  bool tryUpgrade();
  // The caller holds the write lock and keeps the lock for reading.
  void downgrade();
  // Releases one hold, whatever its mode.
  void unlock();

private:
  struct Contender {
    Mode mode;
    runtime::Continuation<void> continuation;
  };
  struct State {
    std::optional<Mode> mode;
    std::int64_t count = 0;
    std::optional<runtime::Continuation<bool>> upgrade;
    std::deque<Contender> contenders;
  };
  // Continuations woken by one step; resumed once the state's lock is left,
  // so that a woken task may destroy the lock at once. Mostly none: a vector
  // takes no memory for none, where a deque took two blocks on every unlock.
  struct Wakes {
    std::vector<runtime::Continuation<void>> admitted;
    std::optional<runtime::Continuation<bool>> upgrader;
    void resume();
  };

  static bool admit(State& state, Mode mode);
  static void resumeContenders(State& state, Wakes& wakes);

  Protected<State> state_{State{}};
};

}  // namespace quarn::foundation
