/*
 * Reads requests from a channel, hands them to a handler and sends replies tagged with the
 * request's unique number. A Request borrows the message's buffers and copies out only its header,
 * so it can be used until serve releases the message. Replies go out as one gathered message whose
 * first piece is the header. With several threads the handler runs concurrently and must guard its
 * own shared state.
 */
#include "examples/fuse_server/fuse_server.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "mount/QNMount.h"

namespace quarn::examples {

Request::Request(void* message) {
  const struct iovec* buffers = nullptr;
  const auto count = QNMessageGetBodyBuffers(message, &buffers);
  void* reply = nullptr;
  const auto replySize = QNMessageGetReplyBuffer(message, &reply);
  *this = Request(buffers, count, reply, replySize > 0 ? static_cast<std::size_t>(replySize) : 0);
}

Request::Request(const struct iovec* buffers, ssize_t count, void* replyBuffer, std::size_t replyBufferSize)
    : buffers_(buffers), count_(count > 0 ? count : 0), replyBuffer_(replyBuffer), replyBufferSize_(replyBufferSize) {
  // The total must be known before the header is copied, because copy checks against it. A message
  // shorter than the header stays invalid.
  for (ssize_t i = 0; i < count_; ++i) size_ += buffers_[i].iov_len;
  valid_ = copy(0, &header_, sizeof header_);
}

bool Request::copy(std::size_t offset, void* out, std::size_t length) const {
  // Subtracting instead of adding avoids overflow: with 40 bytes and offset 30, length 11 fails
  // because only 10 remain.
  if (offset > size_ || length > size_ - offset) return false;
  auto* target = static_cast<char*>(out);
  forEachPiece(offset, length, [&](const char* bytes, std::size_t piece) {
    std::memcpy(target, bytes, piece);
    target += piece;
  });
  return true;
}

// The text may span buffers: "a" and "b\0c" from offset 40 give "ab" and move the offset to 43.
// Without a NUL before the message's end, the result is absent and the offset stays put.
std::optional<std::string> Request::string(std::size_t* offset) const {
  std::string text;
  bool terminated = false;
  std::size_t scanned = 0;
  forEachPiece(*offset, size_ > *offset ? size_ - *offset : 0, [&](const char* bytes, std::size_t piece) {
    // forEachPiece cannot be stopped early, so pieces after the NUL are passed over here.
    if (terminated) return;
    const auto* end = static_cast<const char*>(std::memchr(bytes, '\0', piece));
    const std::size_t take = end ? static_cast<std::size_t>(end - bytes) : piece;
    text.append(bytes, take);
    scanned += take;
    if (end) terminated = true;
  });
  if (!terminated) return std::nullopt;
  *offset += scanned + 1;
  return text;
}

void Replier::error(int error) {
  if (!channel_) return;
  // The protocol carries errors as negative numbers, so ENOENT goes out as -ENOENT.
  fuse::fuse_out_header out{sizeof out, -error, unique_};
  iovec part{&out, sizeof out};
  QNChannelSendMessage(channel_, &part, 1);
}

void Replier::send(std::initializer_list<iovec> payload) {
  if (!channel_) return;
  fuse::fuse_out_header out{sizeof out, 0, unique_};
  // Room for the header and up to seven payload pieces.
  iovec parts[8];
  std::size_t count = 0;
  parts[count++] = {&out, sizeof out};
  for (const auto& piece : payload) {
    if (count == std::size(parts)) break;
    parts[count++] = piece;
    // The header's length covers the whole message. The first part points at `out`, so updating it
    // after that part was stored still takes effect.
    out.len += static_cast<std::uint32_t>(piece.iov_len);
  }
  QNChannelSendMessage(channel_, parts, static_cast<ssize_t>(count));
}

int serve(void* channel, const Handler& handle, int threads, const std::function<bool()>& stopOnInterrupt) {
  std::atomic<int> ended{0};
  auto loop = [&] {
    for (;;) {
      void* message = QNChannelCopyNextMessage(channel);
      if (!message) {
        // Saved at once, since the callback and the close below may change errno.
        const int error = errno;
        if (error == EINTR && !(stopOnInterrupt && stopOnInterrupt())) continue;
        // The first to stop closes a channel that is still open, which ends
        // every other thread's receives with ENODEV once the queue is drained.
        int expected = 0;
        if (ended.compare_exchange_strong(expected, error) && error != ENODEV) QNChannelClose(channel);
        return;
      }
      Request request(message);
      if (request.isValid()) {
        Replier reply(channel, request.header().unique);
        const auto opcode = request.opcode();
        if (opcode == fuse::fuse_opcode::FUSE_FORGET || opcode == fuse::fuse_opcode::FUSE_BATCH_FORGET) {
          // A replier without a channel sends nothing, even if the handler tries to answer.
          Replier none(nullptr, 0);
          handle(request, none);
        } else {
          handle(request, reply);
        }
      }
      // Released after the handler returns, because the request reads straight from the message's
      // buffers.
      QNRelease(message);
    }
  };
  std::vector<std::thread> workers;
  // The calling thread serves too, so 4 threads means 3 workers, and zero or less still leaves
  // one.
  for (int i = 1; i < std::max(threads, 1); ++i) workers.emplace_back(loop);
  loop();
  // The workers use this function's locals by reference, so it must not return before they finish.
  for (auto& worker : workers) worker.join();
  return ended.load();
}

}  // namespace quarn::examples
