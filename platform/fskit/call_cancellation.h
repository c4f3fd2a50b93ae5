#pragma once
// How the host tells a volume that the caller of a call went away (the
// kernel interrupted its request): the volume may stop the call's work and
// let go of what it holds for it. The host has answered the caller already
// and drops the call's answer when it comes; the completion still runs once.
//
// The host binds a call's cancellation to its own thread while it makes the
// call, so that a volume picks it up with current() when the call starts.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quarn::fskit {

class FSCallCancellation {
public:
  // Runs every handler once, on the calling thread; later handlers run at
  // once when added. Idempotent.
  void cancel();
  // Drops the handlers without running them: the call has been answered.
  void finish();
  bool isCancelled() const;
  // `handler` runs when the call is cancelled (at once when it is already).
  // It must be short and must not block.
  void onCancel(std::function<void()> handler);

  // The cancellation bound to the calling thread, or null.
  static std::shared_ptr<FSCallCancellation> current();
  // Binds `cancellation` to the calling thread (null unbinds).
  static void bindCurrent(std::shared_ptr<FSCallCancellation> cancellation);

private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  bool finished_ = false;
  std::vector<std::function<void()>> handlers_;
};

}  // namespace quarn::fskit
