#pragma once
// FUSE messages in either direction, and the cursor-based reading of the
// received ones: a reader takes fixed records and variable parts front to
// back, and asking for more bytes than are left fails with insufficientData
// instead of reading past the end.

#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include "fsmodule/channel/discontiguous_data.h"
#include "fsmodule/channel/fuse_records.h"
#include "foundation/module_helpers/byte_range.h"

namespace quarn::channel {

// A message as this side holds it: for a request the whole wire message,
// header included; for a reply or notification the bytes after the header.
class Request;

class Message {
public:
  virtual ~Message() = default;
  virtual const DiscontiguousData& body() const = 0;
  // The message as a Request; null for the others.
  virtual const Request* asRequest() const { return nullptr; }
  std::int64_t count() const { return body().count(); }
};

class ConsumableError : public std::exception {
public:
  enum class Kind { insufficientData };
  explicit ConsumableError(Kind kind = Kind::insufficientData) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return "insufficient data"; }
  friend bool operator==(const ConsumableError& a, const ConsumableError& b) { return a.kind_ == b.kind_; }

private:
  Kind kind_;
};

namespace detail {
[[noreturn]] void negativeByteCount(unsigned line);
}

// A received message read front to back. A failing read moves nothing.
class ConsumableMessage : public Message {
public:
  const DiscontiguousData& body() const override { return body_; }

  std::int64_t consumedCount() const { return consumedCount_; }
  void setConsumedCount(std::int64_t value) { consumedCount_ = value; }
  std::int64_t unconsumedCount() const {
    const auto left = count() - consumedCount_;
    return left < 0 ? 0 : left;
  }
  void reset() { consumedCount_ = 0; }

  // Skips `byteCount` bytes.
  void consumePart(std::int64_t byteCount) {
    if (byteCount < 0) detail::negativeByteCount(34);
    if (byteCount > unconsumedCount()) throw ConsumableError();
    consumedCount_ += byteCount;
  }

  // Hands the next `byteCount` bytes to `operation` as one contiguous view
  // (valid during the call) and advances past them when it succeeds.
  template <class F>
  decltype(auto) consumePart(std::int64_t byteCount, F&& operation) {
    if (byteCount < 0) detail::negativeByteCount(48);
    if (byteCount > unconsumedCount()) throw ConsumableError();
    if (byteCount == 0) return std::forward<F>(operation)(ByteView{});
    const auto part = body_[foundation::rangeFrom(consumedCount_, byteCount)];
    using Result = decltype(part.withUnsafeBytes(std::forward<F>(operation)));
    if constexpr (std::is_void_v<Result>) {
      part.withUnsafeBytes(std::forward<F>(operation));
      consumedCount_ += byteCount;
    } else {
      Result result = part.withUnsafeBytes(std::forward<F>(operation));
      consumedCount_ += byteCount;
      return result;
    }
  }

  // Reads the next record of type T, advances past it and returns body(T).
  template <class T, class F>
  decltype(auto) consumePartAs(F&& body) {
    static_assert(std::is_trivially_copyable_v<T>);
    constexpr auto byteCount = static_cast<std::int64_t>(sizeof(T));
    if (byteCount > unconsumedCount()) throw ConsumableError();
    // Read in place: a record needs no slice of the body.
    const T value = body_.template value<T>(consumedCount_);
    using Result = decltype(std::forward<F>(body)(value));
    if constexpr (std::is_void_v<Result>) {
      std::forward<F>(body)(value);
      consumedCount_ += byteCount;
    } else {
      Result result = std::forward<F>(body)(value);
      consumedCount_ += byteCount;
      return result;
    }
  }

  // Reads one record of type T and ends the message, whatever the outcome.
  template <class T, class F>
  decltype(auto) consumeAs(F&& body) && {
    Ending ending(*this);
    return consumePartAs<T>(std::forward<F>(body));
  }

  // Hands every unread byte (possibly none) to `body` and ends the message.
  template <class F>
  decltype(auto) consumeBody(F&& body) && {
    Ending ending(*this);
    return consumePart(unconsumedCount(), std::forward<F>(body));
  }

protected:
  ConsumableMessage() = default;
  explicit ConsumableMessage(DiscontiguousData&& body) : body_(std::move(body)) {}

private:
  // Drops the message's regions when a consuming read returns or throws.
  struct Ending {
    ConsumableMessage& message;
    ~Ending() {
      message.body_ = DiscontiguousData{};
      message.consumedCount_ = 0;
    }
  };

  DiscontiguousData body_;
  std::int64_t consumedCount_ = 0;
};

// The answer to one request: the bytes after its fuse_out_header. Move-only.
class Reply final : public ConsumableMessage {
public:
  Reply(std::uint64_t unique, DiscontiguousData body) : ConsumableMessage(std::move(body)), unique_(unique) {}
  Reply(Reply&&) = default;
  Reply& operator=(Reply&&) = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  std::uint64_t unique() const { return unique_; }

private:
  std::uint64_t unique_;
};

// An unsolicited message (unique 0): its code and the bytes after the header.
class Notification final : public ConsumableMessage {
public:
  Notification(fuse::fuse_notify_code type, DiscontiguousData body)
      : ConsumableMessage(std::move(body)), type_(type) {}

  fuse::fuse_notify_code type() const { return type_; }

private:
  fuse::fuse_notify_code type_;
};

}  // namespace quarn::channel
