#pragma once
// Where the library runs handlers: a queue interface, a process-wide
// concurrent pool and labelled serial queues (suspendable, with a target).
// Callers that own an executor of their own (the dispatch stand-in's queues)
// adapt it to `Queue` and hand it to a connection as its target queue.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quarn::xpc {

class Queue {
public:
  virtual ~Queue() = default;
  // Runs `work` later, never inline.
  virtual void async(std::function<void()> work) = 0;
};
using QueuePtr = std::shared_ptr<Queue>;

// The process-wide concurrent queue. It adds threads while every one is busy,
// so a handler that blocks (a synchronous send) does not starve the others.
QueuePtr globalQueue();

class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
public:
  static std::shared_ptr<SerialQueue> create(std::string label, QueuePtr target = nullptr);

  void async(std::function<void()> work) override;
  // Work stops starting while the count is above zero.
  void suspend();
  void resume();
  const std::string& label() const { return label_; }
  // True on a thread that is running this queue's work.
  bool isCurrent() const;

private:
  SerialQueue(std::string label, QueuePtr target) : label_(std::move(label)), target_(std::move(target)) {}
  void scheduleLocked();
  void drain();

  const std::string label_;
  const QueuePtr target_;
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  bool scheduled_ = false;
  unsigned suspendCount_ = 0;
};

}  // namespace quarn::xpc
