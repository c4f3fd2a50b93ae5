#pragma once
// The wire: length-prefixed frames on an AF_UNIX stream socket.
//
// Frame = 24-byte header (magic "QXPC", kind, descriptor count, id, body
// length; little-endian) followed by the body. Descriptors (fd objects,
// shared-memory memfds, endpoints) ride as SCM_RIGHTS on the frame's first
// bytes and are referred to by index from the body. The body of a message or
// reply is one encoded dictionary: a tag byte per object, then its payload.
// Data objects are not copied: the encoder hands out iovecs that point into
// them, for one gathered sendmsg.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/uio.h>
#include <tl/expected.hpp>

#include "platform/xpc/object.h"
#include "platform/xpc/region_cache.h"
#include "platform/system/unique_fd.h"

namespace quarn::xpc::wire {

enum class FrameKind : std::uint16_t {
  message = 1,  // id > 0: the sender waits for a reply carrying this id
  reply = 2,    // id: the request answered
  hello = 3,    // first frame of the accepting side: the peer was admitted
  refused = 4,  // first frame of the accepting side: the peer failed its requirement
  forget = 5,   // body: numbers of shared-memory regions the receiver drops (region_cache.h)
};

struct FrameHeader {
  std::uint32_t magic = 0;
  std::uint16_t kind = 0;
  std::uint16_t fdCount = 0;
  std::uint64_t id = 0;
  std::uint64_t bodyLength = 0;
};

inline constexpr std::uint32_t frameMagic = 0x43505851;  // "QXPC"
inline constexpr std::size_t frameHeaderSize = 24;
inline constexpr std::size_t maxFrameDescriptors = 253;  // the kernel's limit for one sendmsg
inline constexpr std::uint64_t defaultMaxFrameBody = std::uint64_t(1) << 31;

// One frame ready for sendmsg. `iovecs()` is valid while the frame lives.
class EncodedFrame {
public:
  std::vector<iovec> iovecs() const;
  // The same without allocating: the number of pieces, and `out` (room for
  // that many) filled with them.
  std::size_t pieceCount() const { return pieces_.size() + (scratch_.size() > runStart_ ? 1 : 0); }
  void fillIovecs(iovec* out) const;
  const std::vector<int>& descriptors() const { return fds_; }
  std::size_t totalLength() const { return total_; }
  // Sets the header's id after encoding (a request's number is assigned
  // only when it is queued for sending).
  void setId(std::uint64_t id);
  // Empties the frame (releasing what it kept alive) for the next encoding,
  // which then reuses its room: a sender that keeps one frame allocates
  // nothing per small message.
  void clear();

private:
  friend class Encoder;
  friend tl::expected<void, std::string> encodeFrameInto(EncodedFrame&, FrameKind, std::uint64_t, const Object&,
                                                         detail::SentRegions*);
  friend EncodedFrame encodeForgetFrame(const std::vector<std::uint32_t>&);
  // Grows without zeroing what it is about to overwrite.
  class Scratch {
  public:
    Scratch() = default;
    Scratch(Scratch&& other) noexcept
        : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Scratch& operator=(Scratch&& other) noexcept {
      bytes_ = std::move(other.bytes_);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      return *this;
    }
    std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    void append(const void* bytes, std::size_t n) {
      if (capacity_ - size_ < n) grow(n);
      std::memcpy(bytes_.get() + size_, bytes, n);
      size_ += n;
    }
    void clear() { size_ = 0; }
    void release();

  private:
    struct Free {
      void operator()(std::uint8_t* bytes) const;
    };
    void grow(std::size_t more);
    std::unique_ptr<std::uint8_t, Free> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };
  struct Piece {
    const void* external;  // nullptr: bytes at `offset` of the scratch buffer
    std::size_t offset;
    std::size_t length;
  };
  Scratch scratch_;
  // Every piece but the last run of scratch bytes, which starts at
  // `runStart_`: a frame without large data has no piece here at all.
  std::vector<Piece> pieces_;
  std::size_t runStart_ = 0;
  std::vector<int> fds_;           // borrowed from the objects in keepAlive_
  std::vector<Object> keepAlive_;  // data, descriptors and memfds being sent
  std::size_t total_ = 0;
};

// Encodes one frame; `body` may be empty (no body) for hello and refused.
// Fails for objects that cannot travel (connections, errors) or too many
// descriptors. With `regions` (the socket's, the frame begun there),
// registered shared memory goes by number where it can; the caller abandons
// the frame in `regions` when encoding fails or the frame is not sent.
tl::expected<EncodedFrame, std::string> encodeFrame(FrameKind kind, std::uint64_t id, const Object& body,
                                                    detail::SentRegions* regions = nullptr);
// The same into `frame` (empty, or cleared), reusing its room.
tl::expected<void, std::string> encodeFrameInto(EncodedFrame& frame, FrameKind kind, std::uint64_t id,
                                                const Object& body, detail::SentRegions* regions = nullptr);
// A forget frame for `numbers` (not empty).
EncodedFrame encodeForgetFrame(const std::vector<std::uint32_t>& numbers);

// Decodes one body. Data objects reference `body` (kept alive by `owner`;
// without one, a copy of the body made on the first data object);
// descriptor indexes take their descriptor out of `fds`. Shared memory by
// number is understood only with `regions` (the socket's), and fails the
// body when it names a number twice, refers to one never named, or exceeds
// the bound.
tl::expected<Object, std::string> decodeBody(std::span<const std::uint8_t> body, std::shared_ptr<const void> owner,
                                             std::vector<system::UniqueFd>& fds,
                                             detail::ReceivedRegions* regions = nullptr);

tl::expected<FrameHeader, std::string> parseHeader(std::span<const std::uint8_t, frameHeaderSize> bytes,
                                                   std::uint64_t maxBody);

// Reassembles frames from a byte stream and the descriptors that came with it.
class FrameReader {
public:
  // A body that arrived whole within one receive is lent from the reader's
  // buffer (`owner` empty) until the next buffer(): most messages are then
  // decoded where they were received, without a copy or an allocation.
  struct Frame {
    FrameHeader header;
    const std::uint8_t* body = nullptr;  // bodyLength bytes
    std::shared_ptr<const void> owner;   // keeps `body`, unless lent
    std::vector<system::UniqueFd> fds;
    std::span<const std::uint8_t> bytes() const { return {body, header.bodyLength}; }
  };

  explicit FrameReader(std::uint64_t maxBody = defaultMaxFrameBody);

  // Where the next receive should write. `available`: bytes known to be
  // waiting on the socket, so that a large body grows in one step.
  std::span<std::uint8_t> buffer(std::size_t available = 0);
  // `n` bytes were written into the last buffer(). Fails on a malformed
  // stream; the reader is then unusable.
  tl::expected<void, std::string> received(std::size_t n);
  // Descriptors received with the bytes, in arrival order. False when more
  // arrive than two frames can claim: the stream is malformed.
  bool addDescriptor(system::UniqueFd fd);
  std::optional<Frame> pop();

  // True when no partial frame is pending.
  bool idle() const { return headerFill_ == 0 && !body_; }
  // Memory held for the frame being received. A header alone reserves
  // little: the body grows as its bytes arrive, so a peer that announces more
  // than it sends costs only what it sent.
  std::size_t reservedBytes() const { return staging_.size() + bodyCapacity_; }
  // Whether buffer() would grow the body: the caller may then learn how many
  // bytes wait on the socket and pass them as `available`.
  bool wantsRoom() const {
    return body_ && header_.bodyLength - bodyFill_ >= staging_.size() && bodyCapacity_ - bodyFill_ < staging_.size();
  }
  // Descriptors received for frames not yet complete.
  std::size_t parkedDescriptors() const { return pendingFds_.size(); }

private:
  tl::expected<void, std::string> consume(const std::uint8_t* bytes, std::size_t n);
  tl::expected<void, std::string> finishFrame();  // with the body grown in body_
  tl::expected<void, std::string> finishFrame(const std::uint8_t* body, std::shared_ptr<const void> owner);
  // Frames not popped yet keep their lent bodies past the next receive.
  void ownLentBodies();
  // Room for at least `wanted` more body bytes (never beyond the announced length).
  bool growBody(std::size_t wanted);

  std::uint64_t maxBody_;
  std::vector<std::uint8_t> staging_;
  bool direct_ = false;
  std::uint8_t headerBytes_[frameHeaderSize];
  std::size_t headerFill_ = 0;
  FrameHeader header_;
  struct FreeBytes {
    void operator()(std::uint8_t* bytes) const;
  };
  std::unique_ptr<std::uint8_t, FreeBytes> body_;  // malloc'ed, so that it can grow in place
  std::size_t bodyCapacity_ = 0;
  std::size_t bodyFill_ = 0;
  std::deque<system::UniqueFd> pendingFds_;
  std::vector<Frame> ready_;  // from readyHead_ on
  std::size_t readyHead_ = 0;
  bool lent_ = false;  // some frame in ready_ borrows the staging buffer
};

}  // namespace quarn::xpc::wire
