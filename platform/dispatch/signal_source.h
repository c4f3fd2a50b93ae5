#pragma once
// Signal sources. Linux discards a signal whose disposition is "ignore", so
// while at least one source of a signal is active a real handler is installed
// that writes the signal number to a self-pipe; the reactor drains the pipe
// and delivers the event on each active source's queue (the main queue by
// default). Arrivals before the handler has run are merged: data() tells how
// many.
//
// The disposition that the program sets (setSignalDisposition) is kept as the
// signal's own disposition: while sources are active it is only recorded, and
// it is put in place when the last source of the signal is cancelled. So
// overlapping watches of one signal restore correctly in any order.

#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dispatch/queue.h"

namespace quarn::dispatch {

class SignalSource : public std::enable_shared_from_this<SignalSource> {
public:
  static std::shared_ptr<SignalSource> make(int signal, Queue queue = Queue::main());
  ~SignalSource();

  // Set before activate().
  void setEventHandler(Work handler);
  void activate();
  // Stops delivery; a handler already queued still runs but sees no data.
  void cancel();
  bool isCancelled() const;
  int signal() const { return signal_; }
  // Inside the event handler: how many signals it stands for.
  std::uint64_t data() const;

  SignalSource(int signal, Queue queue);
  void arrived(std::uint64_t count);  // for the signal registry

private:
  void deliver();

  const int signal_;
  const Queue queue_;
  mutable std::mutex mutex_;
  Work handler_;
  bool active_ = false;
  bool cancelled_ = false;
  std::uint64_t pending_ = 0;
  std::uint64_t data_ = 0;
};

// The signal's own disposition, as the program sees it (the real one while no
// source of it is active). Returns the previous one. Throws std::system_error
// for a number that is not a valid signal.
struct sigaction setSignalDisposition(int signal, const struct sigaction& disposition);
struct sigaction signalDisposition(int signal);
// Shorthands: set to SIG_IGN / SIG_DFL, returning the previous disposition.
struct sigaction ignoreSignal(int signal);
struct sigaction defaultSignal(int signal);

}  // namespace quarn::dispatch
