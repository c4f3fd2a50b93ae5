/*
 * Turns trees of objects into frames for a stream socket and back. On the way out, Encoder walks a
 * tree and appends small values to the frame's scratch buffer, leaving large data where it lies;
 * the header is written first to hold its place and again once the sizes are known. On the way in,
 * a caller alternates buffer() and received() on FrameReader, which cuts the stream into frames
 * and hands each its descriptors, then takes them with pop() and passes body and descriptors to
 * decodeBody(). Encoder and Decoder mirror each other field by field, so a change to one needs the
 * same change in the other.
 */
#include "platform/xpc/wire_format.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "platform/xpc/object_kinds.h"

// Headers and numbers are copied to and from the buffers with memcpy, without swapping bytes, so a
// big-endian build would produce frames that do not match the format.
static_assert(std::endian::native == std::endian::little, "the wire format is written in host order");

namespace quarn::xpc::wire {
namespace {

using namespace detail;

// The byte that opens every encoded object. The values are part of the format: renumbering one
// makes peers built with the old numbers misread the body, so new kinds take new numbers.
enum Tag : std::uint8_t {
  tagNull = 0,
  tagBool = 1,
  tagInt64 = 2,
  tagUint64 = 3,
  tagDouble = 4,
  tagString = 5,
  tagData = 6,
  tagUuid = 7,
  tagFd = 8,
  tagSharedMemory = 9,
  tagEndpoint = 10,
  tagArray = 11,
  tagDictionary = 12,
  tagSharedMemoryNamed = 13,     // descriptor index, number, offset, length
  tagSharedMemoryByNumber = 14,  // number, offset, length
};

// Bounds the recursion of both encode() and decode(), and so their use of the stack. The outermost
// object has depth 0 and depth 128 still passes, which allows 129 levels.
constexpr unsigned maxDepth = 128;
// Data at least this large is referenced in place instead of copied into the
// frame's scratch buffer.
constexpr std::size_t inlineCopyLimit = 256;
// Room a cleared frame keeps for the next one.
constexpr std::size_t keptScratch = 64 * 1024;

}  // namespace

std::vector<iovec> EncodedFrame::iovecs() const {
  std::vector<iovec> result(pieceCount());
  fillIovecs(result.data());
  return result;
}

// Scratch pieces are stored as offsets and become pointers here, because the buffer may move while
// it grows. Example: a dictionary with key "a" and 1000 bytes of data puts 24 + 27 bytes in
// scratch, giving a piece of 51 bytes, then the external 1000. Nothing follows the data, so the
// last run is empty and adds no entry.
void EncodedFrame::fillIovecs(iovec* out) const {
  for (const auto& piece : pieces_) {
    const void* base = piece.external ? piece.external : scratch_.data() + piece.offset;
    *out++ = {const_cast<void*>(base), piece.length};
  }
  // The same condition as in pieceCount(); if the two differed, this would write past the caller's
  // array or leave an entry unfilled.
  if (scratch_.size() > runStart_)
    *out = {const_cast<std::uint8_t*>(scratch_.data() + runStart_), scratch_.size() - runStart_};
}

// Needs a frame whose header has been written. The bytes change in place and the buffer does not
// move, so iovecs filled earlier stay valid and carry the new id.
void EncodedFrame::setId(std::uint64_t id) {
  FrameHeader header;
  std::memcpy(&header, scratch_.data(), frameHeaderSize);
  header.id = id;
  std::memcpy(scratch_.data(), &header, frameHeaderSize);
}

void EncodedFrame::clear() {
  // A frame that once carried many small values does not keep their room.
  if (scratch_.capacity() > keptScratch) scratch_.release();
  scratch_.clear();
  pieces_.clear();
  runStart_ = 0;
  fds_.clear();
  // The numbers in fds_ and the external pointers in pieces_ belong to these objects, so nothing
  // from the old frame may be sent after this.
  keepAlive_.clear();
  total_ = 0;
}

// The bytes come from realloc, so they go back with free, not delete.
void EncodedFrame::Scratch::Free::operator()(std::uint8_t* bytes) const { std::free(bytes); }

// Examples: an empty buffer asked for 24 bytes gets 512; a full one of 512 asked for 10 gets 1024;
// one holding 500 of 512 asked for 3000 gets 3500.
void EncodedFrame::Scratch::grow(std::size_t more) {
  // Room for a small message at once, then doubling: growing value by value
  // would cost more than encoding.
  const std::size_t capacity = std::max({std::size_t(512), 2 * capacity_, size_ + more});
  auto* grown = static_cast<std::uint8_t*>(std::realloc(bytes_.get(), capacity));
  // A failed realloc leaves the old block as it was, and bytes_ still owns it. After a success the
  // old pointer is dead, so it is released without being freed before the new one is stored.
  if (!grown) throw std::bad_alloc();
  (void)bytes_.release();
  bytes_.reset(grown);
  capacity_ = capacity;
}

void EncodedFrame::Scratch::release() {
  bytes_.reset();
  size_ = 0;
  capacity_ = 0;
}

// Appends to a frame it does not own, keeping total_ equal to the scratch bytes plus the external
// ones. An error leaves what was written so far in the frame, which must be cleared before it is
// used again.
class Encoder {
public:
  Encoder(EncodedFrame& frame, detail::SentRegions* regions) : f_(frame), regions_(regions) {}

  void put(const void* bytes, std::size_t n) {
    // Empty text or data may come with a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (n == 0) return;
    f_.scratch_.append(bytes, n);
    f_.total_ += n;
  }
  // The width of T is the width on the wire. Callers therefore name the type where the source has
  // another one, as with sizes written as 64-bit numbers.
  template <class T>
  void putValue(T value) {
    put(&value, sizeof value);
  }
  void putTag(Tag tag) { putValue<std::uint8_t>(tag); }
  // Keeps only the pointer, so the caller has to put the owning object in keepAlive_. Bytes
  // appended afterwards form a new run, which keeps the pieces in wire order.
  void putExternal(const void* bytes, std::size_t n) {
    // The scratch bytes so far end their run; a new one begins after this.
    const std::size_t at = f_.scratch_.size();
    if (at > f_.runStart_) f_.pieces_.push_back({nullptr, f_.runStart_, at - f_.runStart_});
    f_.pieces_.push_back({bytes, 0, n});
    f_.runStart_ = at;
    f_.total_ += n;
  }
  // The tag and the index of a descriptor that rides along as SCM_RIGHTS.
  tl::expected<void, std::string> putDescriptor(Tag tag, int fd, const Object& owner) {
    // Checked before anything is added, so a refused descriptor leaves neither a tag nor a list
    // entry behind.
    if (f_.fds_.size() >= maxFrameDescriptors)
      return tl::unexpected(fmt::format("a message carries at most {} descriptors", maxFrameDescriptors));
    f_.fds_.push_back(fd);
    f_.keepAlive_.push_back(owner);
    putTag(tag);
    // The index is the position in fds_, starting at 0. An object that occurs twice in the tree is
    // listed twice and gets two indexes, as the decoder refuses an index used a second time.
    putValue(static_cast<std::uint32_t>(f_.fds_.size() - 1));
    return {};
  }

  // Writes the tag, then the payload, and recurses for containers. The object must not be empty,
  // since its type is read without a check; encodeFrameInto() tests the outermost one.
  tl::expected<void, std::string> encode(const Object& o, unsigned depth) {
    if (depth > maxDepth) return tl::unexpected(std::string("objects nested too deeply"));
    // The kinds are read directly: every value of every message passes here.
    const Type type = o.raw()->type();
    switch (type) {
      case Type::null: putTag(tagNull); return {};
      case Type::boolean: putTag(tagBool); putValue<std::uint8_t>(kind<BoolObject>(o).value); return {};
      case Type::int64: putTag(tagInt64); putValue(kind<Int64Object>(o).value); return {};
      case Type::uint64: putTag(tagUint64); putValue(kind<Uint64Object>(o).value); return {};
      case Type::double_: putTag(tagDouble); putValue(kind<DoubleObject>(o).value); return {};
      case Type::string: {
        std::string_view text = kind<StringObject>(o).text;
        putTag(tagString);
        putValue<std::uint64_t>(text.size());
        put(text.data(), text.size());
        return {};
      }
      case Type::data: {
        const auto& data = kind<DataObject>(o);
        putTag(tagData);
        putValue<std::uint64_t>(data.length);
        // Data of 255 bytes is copied and needs nothing kept alive; data of 256 bytes is sent from
        // the object itself, which the frame then holds.
        if (data.length < inlineCopyLimit) {
          put(data.bytes, data.length);
        } else {
          putExternal(data.bytes, data.length);
          f_.keepAlive_.push_back(o);
        }
        return {};
      }
      case Type::uuid: {
        const Uuid& value = kind<UuidObject>(o).value;
        putTag(tagUuid);
        put(value.data(), value.size());
        return {};
      }
      case Type::fd:
        return putDescriptor(tagFd, as<FdObject>(o, Type::fd)->fd.get(), o);
      case Type::sharedMemory: {
        auto* shm = as<SharedMemoryObject>(o, Type::sharedMemory);
        std::optional<SentRegions::Name> name;
        // Regions with serial 0, and sends without a table, fall through to the plain form with a
        // descriptor. A name may already be recorded here when putDescriptor() fails below, which
        // is why the caller has to abandon the frame in the table after an error.
        if (regions_ && shm->serial != 0) name = regions_->name(shm->serial);
        if (!name) {
          if (auto r = putDescriptor(tagSharedMemory, shm->fd(), o); !r) return r;
        } else if (name->isNew) {
          if (auto r = putDescriptor(tagSharedMemoryNamed, shm->fd(), o); !r) return r;
          putValue(name->number);
        } else {
          // No descriptor travels in this form, so it does not count against the limit per
          // message.
          putTag(tagSharedMemoryByNumber);
          putValue(name->number);
        }
        putValue(shm->offset);
        putValue(shm->length);
        return {};
      }
      case Type::endpoint:
        return putDescriptor(tagEndpoint, as<EndpointObject>(o, Type::endpoint)->rendezvous.get(), o);
      case Type::array: {
        const auto& elements = kind<ArrayObject>(o).elements;
        putTag(tagArray);
        putValue<std::uint64_t>(elements.size());
        for (const auto& element : elements)
          if (auto r = encode(element, depth + 1); !r) return r;
        return {};
      }
      case Type::dictionary: {
        const auto& entries = kind<DictionaryObject>(o).entries;
        putTag(tagDictionary);
        putValue<std::uint64_t>(entries.size());
        for (const auto& [key, value] : entries) {
          // Each entry costs at least 9 bytes, 8 for the key length and 1 for the value's tag. The
          // decoder uses that figure to reject impossible counts.
          putValue<std::uint64_t>(key.size());
          put(key.data(), key.size());
          if (auto r = encode(value, depth + 1); !r) return r;
        }
        return {};
      }
      case Type::connection:
      case Type::error:
        break;
    }
    return tl::unexpected(fmt::format("a {} object cannot be sent", typeName(type)));
  }

private:
  // The object behind `o`, whose type was checked.
  template <class K>
  static const K& kind(const Object& o) {
    // An unchecked cast: K has to match the case label of the switch that calls it.
    return *static_cast<const K*>(o.raw());
  }

  EncodedFrame& f_;
  detail::SentRegions* regions_;
};

tl::expected<void, std::string> encodeFrameInto(EncodedFrame& frame, FrameKind kind, std::uint64_t id,
                                                const Object& body, detail::SentRegions* regions) {
  Encoder encoder(frame, regions);
  FrameHeader header{frameMagic, static_cast<std::uint16_t>(kind), 0, id, 0};
  // Holds the header's place, so that it occupies the first 24 bytes of scratch, where setId()
  // expects it. This needs an empty or cleared frame.
  encoder.put(&header, frameHeaderSize);
  if (body)
    if (auto r = encoder.encode(body, 0); !r) return r;
  header.fdCount = static_cast<std::uint16_t>(frame.fds_.size());
  // External data counts too. An empty dictionary takes 1 + 8 bytes, so the total is 33 and the
  // body length 9; without a body it is 0.
  header.bodyLength = frame.total_ - frameHeaderSize;
  // The buffer's address is asked for again, because encoding the body may have moved it.
  std::memcpy(frame.scratch_.data(), &header, frameHeaderSize);
  return {};
}

tl::expected<EncodedFrame, std::string> encodeFrame(FrameKind kind, std::uint64_t id, const Object& body,
                                                    detail::SentRegions* regions) {
  EncodedFrame frame;
  if (auto r = encodeFrameInto(frame, kind, id, body, regions); !r) return tl::unexpected(r.error());
  return frame;
}

// The body is the plain bytes from encodeForgotten(), not a tagged object, so it bypasses encode()
// and decodeBody() is not the way to read it. Its size is known beforehand, so the header is
// complete at once.
EncodedFrame encodeForgetFrame(const std::vector<std::uint32_t>& numbers) {
  EncodedFrame frame;
  Encoder encoder(frame, nullptr);
  auto body = detail::encodeForgotten(numbers);
  FrameHeader header{frameMagic, static_cast<std::uint16_t>(FrameKind::forget), 0, 0, body.size()};
  encoder.put(&header, frameHeaderSize);
  encoder.put(body.data(), body.size());
  return frame;
}

namespace {

// A cursor over one body. at_ never passes the end, so the subtraction in remaining() cannot wrap;
// each length is compared with it before use. One instance decodes one body.
class Decoder {
public:
  Decoder(std::span<const std::uint8_t> body, std::shared_ptr<const void> owner, std::vector<system::UniqueFd>& fds,
          detail::ReceivedRegions* regions)
      : bytes_(body), owner_(std::move(owner)), fds_(fds), regions_(regions) {}

  tl::expected<Object, std::string> decodeAll() {
    auto object = decode(0);
    if (object && at_ != bytes_.size())
      return tl::unexpected(fmt::format("{} bytes after the message", bytes_.size() - at_));
    return object;
  }

private:
  using Result = tl::expected<Object, std::string>;

  static tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

  bool take(void* out, std::size_t n) {
    // Written as a subtraction because at_ + n could overflow for a huge n.
    if (bytes_.size() - at_ < n) return false;
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return true;
  }
  template <class T>
  bool takeValue(T& out) {
    return take(&out, sizeof out);
  }
  std::size_t remaining() const { return bytes_.size() - at_; }

  tl::expected<system::UniqueFd, std::string> takeFd() {
    std::uint32_t index = 0;
    if (!takeValue(index)) return fail("truncated descriptor index");
    if (index >= fds_.size()) return fail(fmt::format("descriptor index {} out of range", index));
    if (!fds_[index]) return fail(fmt::format("descriptor index {} used twice", index));
    // Moving the descriptor out leaves an empty slot, and that is how the check above notices a
    // second use. Descriptors that no object refers to stay in the caller's vector.
    return std::move(fds_[index]);
  }

  tl::expected<std::string_view, std::string> takeText(const char* what) {
    std::uint64_t length = 0;
    if (!takeValue(length)) return fail(fmt::format("truncated {} length", what));
    if (length > remaining()) return fail(fmt::format("{} longer than the message", what));
    // A view into the body, not a copy. A key's view stays usable even if decoding its value
    // switches bytes_ to a copy, because the lent body itself is left untouched.
    std::string_view text(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    if (text.find('\0') != std::string_view::npos) return fail(fmt::format("{} holds a NUL character", what));
    at_ += length;
    return text;
  }

  Result decode(unsigned depth) {
    if (depth > maxDepth) return fail("objects nested too deeply");
    std::uint8_t tag = 0;
    if (!takeValue(tag)) return fail("truncated object");
    switch (tag) {
      case tagNull: return Object::null();
      case tagBool: {
        std::uint8_t v = 0;
        if (!takeValue(v) || v > 1) return fail("malformed bool");
        return Object::boolean(v == 1);
      }
      case tagInt64: {
        std::int64_t v = 0;
        if (!takeValue(v)) return fail("truncated int64");
        return Object::int64(v);
      }
      case tagUint64: {
        std::uint64_t v = 0;
        if (!takeValue(v)) return fail("truncated uint64");
        return Object::uint64(v);
      }
      case tagDouble: {
        double v = 0;
        if (!takeValue(v)) return fail("truncated double");
        return Object::real(v);
      }
      case tagString: {
        auto text = takeText("string");
        if (!text) return tl::unexpected(text.error());
        return Object::string(*text);
      }
      case tagData: {
        std::uint64_t length = 0;
        if (!takeValue(length)) return fail("truncated data length");
        if (length > remaining()) return fail("data longer than the message");
        if (!owner_) {
          // A lent body: the data outlives it in one copy of the whole.
          auto copy = std::make_shared_for_overwrite<std::uint8_t[]>(bytes_.size());
          std::memcpy(copy.get(), bytes_.data(), bytes_.size());
          // The copy has the same layout as the whole body, so at_ remains correct. Setting owner_
          // makes later data objects share it: a lent body of 500 bytes with two data objects is
          // copied once, not twice.
          bytes_ = {copy.get(), bytes_.size()};
          owner_ = std::move(copy);
        }
        auto object = Object::dataNoCopy(bytes_.data() + at_, length, owner_);
        at_ += length;
        return object;
      }
      case tagUuid: {
        Uuid value{};
        if (!take(value.data(), value.size())) return fail("truncated uuid");
        return Object::uuid(value);
      }
      case tagFd: {
        auto fd = takeFd();
        if (!fd) return tl::unexpected(fd.error());
        return Object::adopt(new FdObject(std::move(*fd)));
      }
      case tagSharedMemory: {
        auto fd = takeFd();
        if (!fd) return tl::unexpected(fd.error());
        std::uint64_t offset = 0, length = 0;
        if (!takeValue(offset) || !takeValue(length)) return fail("truncated shared memory");
        return Object::adopt(new SharedMemoryObject(std::move(*fd), offset, length));
      }
      case tagSharedMemoryNamed:
      case tagSharedMemoryByNumber: {
        if (!regions_) return fail("shared memory by number outside a connection");
        tl::expected<system::UniqueFd, std::string> fd;
        if (tag == tagSharedMemoryNamed) {
          fd = takeFd();
          if (!fd) return tl::unexpected(fd.error());
        }
        std::uint32_t number = 0;
        std::uint64_t offset = 0, length = 0;
        if (!takeValue(number) || !takeValue(offset) || !takeValue(length)) return fail("truncated shared memory");
        // A named region brings its descriptor and is entered in the table; a region by number has
        // to be there already. Either way the object gets the descriptor that the table returns.
        auto region = tag == tagSharedMemoryNamed ? regions_->add(number, std::move(*fd)) : regions_->find(number);
        if (!region) return tl::unexpected(region.error());
        return Object::adopt(new SharedMemoryObject(std::move(*region), offset, length));
      }
      case tagEndpoint: {
        auto fd = takeFd();
        if (!fd) return tl::unexpected(fd.error());
        return Object::adopt(new EndpointObject(std::move(*fd)));
      }
      case tagArray: {
        std::uint64_t count = 0;
        if (!takeValue(count)) return fail("truncated array count");
        // Every element takes at least its tag byte, so a count of 10 with 5 bytes left cannot be
        // true and is refused before the loop starts.
        if (count > remaining()) return fail("array count larger than the message");
        auto array = Object::array();
        for (std::uint64_t i = 0; i < count; ++i) {
          auto element = decode(depth + 1);
          if (!element) return element;
          array.append(std::move(*element));
        }
        return array;
      }
      case tagDictionary: {
        std::uint64_t count = 0;
        if (!takeValue(count)) return fail("truncated dictionary count");
        // Dividing avoids the overflow that multiplying the count by 9 could cause. With 26 bytes
        // left, at most 2 entries can follow.
        if (count > remaining() / 9) return fail("dictionary count larger than the message");
        auto dictionary = Object::dictionary();
        auto& entries = asMutable<DictionaryObject>(dictionary, Type::dictionary)->entries;
        // The count is only a claim: room grows with what actually arrives.
        entries.reserve(std::min<std::uint64_t>(count, 64));
        // Our encoder sends the keys in order, so each goes at the end and a
        // repeat shows against the last one; another peer's order is sorted
        // once the dictionary is complete.
        bool ordered = true;
        for (std::uint64_t i = 0; i < count; ++i) {
          auto key = takeText("key");
          if (!key) return tl::unexpected(key.error());
          if (!entries.empty()) {
            // Comparing with the last key alone finds neighbouring repeats. Keys a, c, b clear
            // `ordered` at b; keys a, c, a do so at the second a, and that repeat is found by
            // restoreOrder() below.
            const int order = key->compare(entries.back().key);
            if (order == 0) return fail(fmt::format("key \"{}\" appears twice", *key));
            ordered = ordered && order > 0;
          }
          auto value = decode(depth + 1);
          if (!value) return value;
          entries.append(*key, std::move(*value));
        }
        if (!ordered)
          if (auto repeated = entries.restoreOrder()) return fail(fmt::format("key \"{}\" appears twice", *repeated));
        return dictionary;
      }
      default:
        return fail(fmt::format("unknown object tag {}", tag));
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::shared_ptr<const void> owner_;
  std::vector<system::UniqueFd>& fds_;
  detail::ReceivedRegions* regions_;
};

}  // namespace

tl::expected<Object, std::string> decodeBody(std::span<const std::uint8_t> body, std::shared_ptr<const void> owner,
                                             std::vector<system::UniqueFd>& fds, detail::ReceivedRegions* regions) {
  return Decoder(body, std::move(owner), fds, regions).decodeAll();
}

tl::expected<FrameHeader, std::string> parseHeader(std::span<const std::uint8_t, frameHeaderSize> bytes,
                                                   std::uint64_t maxBody) {
  FrameHeader header;
  std::memcpy(&header, bytes.data(), frameHeaderSize);
  if (header.magic != frameMagic) return tl::unexpected(fmt::format("bad frame magic {:#x}", header.magic));
  // The range covers the values of FrameKind, so a new kind has to raise the upper bound or it is
  // refused here.
  if (header.kind < 1 || header.kind > 5) return tl::unexpected(fmt::format("unknown frame kind {}", header.kind));
  if (header.fdCount > maxFrameDescriptors)
    return tl::unexpected(fmt::format("frame claims {} descriptors", header.fdCount));
  // Checked before the length is used to size or compare anything, so later code can rely on it
  // being within maxBody.
  if (header.bodyLength > maxBody)
    return tl::unexpected(fmt::format("frame body of {} bytes exceeds the limit", header.bodyLength));
  return header;
}

// The staging buffer never changes size afterwards, which keeps the pointers of lent bodies valid.
FrameReader::FrameReader(std::uint64_t maxBody) : maxBody_(maxBody), staging_(64 * 1024) {}

void FrameReader::FreeBytes::operator()(std::uint8_t* bytes) const { std::free(bytes); }

// Returns at once when there is room for `wanted` bytes or for the rest of the body. Example: for
// a body of 1,000,000 bytes, 60,000 wanted at first gives that capacity; 65,536 more once it is
// full gives 125,536. False means out of memory, and the old bytes are kept.
bool FrameReader::growBody(std::size_t wanted) {
  if (body_ && bodyCapacity_ - bodyFill_ >= std::min<std::size_t>(wanted, header_.bodyLength - bodyFill_)) return true;
  // Doubling keeps the copies of a growing body linear in its length.
  std::size_t capacity = std::min<std::size_t>(header_.bodyLength, std::max(bodyFill_ + wanted, 2 * bodyCapacity_));
  // A non-null body_ tells consume() that the header is done. If a receive ends exactly after the
  // header, the capacity is 0, and asking for 1 byte still yields a pointer.
  auto* grown = static_cast<std::uint8_t*>(std::realloc(body_.get(), std::max<std::size_t>(capacity, 1)));
  if (!grown) return false;
  (void)body_.release();
  body_.reset(grown);
  bodyCapacity_ = capacity;
  return true;
}

// To be called before each receive. The next bytes may overwrite the staging buffer, so lent
// bodies still in the queue are copied out first.
std::span<std::uint8_t> FrameReader::buffer(std::size_t available) {
  if (lent_) ownLentBodies();
  // Large remainders of a body are received in place, without staging.
  std::size_t left = body_ ? header_.bodyLength - bodyFill_ : 0;
  direct_ = left >= staging_.size() && growBody(std::max(available, staging_.size()));
  // The capacity never exceeds the announced length, so a direct receive cannot run into the next
  // frame's header. If growing failed, the staging buffer serves instead.
  if (direct_) return {body_.get() + bodyFill_, bodyCapacity_ - bodyFill_};
  return {staging_.data(), staging_.size()};
}

tl::expected<void, std::string> FrameReader::received(std::size_t n) {
  // Depends on the choice made by the last buffer() call: the bytes are either already in the body
  // or still have to be parsed from staging.
  if (direct_) {
    bodyFill_ += n;
    if (bodyFill_ == header_.bodyLength) return finishFrame();
    return {};
  }
  return consume(staging_.data(), n);
}

// Alternates between two states, header while body_ is null and body otherwise, and keeps partial
// progress in the members, so a frame may be split at any byte. One call can finish several
// frames.
tl::expected<void, std::string> FrameReader::consume(const std::uint8_t* bytes, std::size_t n) {
  while (n > 0) {
    if (!body_) {
      std::size_t take = std::min(n, frameHeaderSize - headerFill_);
      std::memcpy(headerBytes_ + headerFill_, bytes, take);
      headerFill_ += take;
      bytes += take;
      n -= take;
      if (headerFill_ < frameHeaderSize) return {};
      auto header = parseHeader(std::span<const std::uint8_t, frameHeaderSize>(headerBytes_, frameHeaderSize), maxBody_);
      if (!header) return tl::unexpected(header.error());
      header_ = *header;
      bodyFill_ = 0;
      bodyCapacity_ = 0;
      // Also the path for frames without a body, as 0 bytes are always at hand. A receive of 33
      // bytes holding a header and a 9-byte body ends here without an allocation.
      if (n >= header_.bodyLength) {
        // The whole body is here (a small message): it is lent where it lies.
        const std::uint8_t* body = bytes;
        bytes += header_.bodyLength;
        n -= header_.bodyLength;
        if (auto r = finishFrame(body, nullptr); !r) return r;
        lent_ = true;
        continue;
      }
      // The announced length is only a claim: hold what has arrived, no more.
      if (!growBody(std::min(n, header_.bodyLength)))
        return tl::unexpected(fmt::format("cannot hold a frame body of {} bytes", header_.bodyLength));
      continue;
    }
    // Stops at the end of this body; what is left of the bytes starts the next header.
    std::size_t take = std::min<std::size_t>(n, header_.bodyLength - bodyFill_);
    if (!growBody(take)) return tl::unexpected(fmt::format("cannot hold a frame body of {} bytes", header_.bodyLength));
    std::memcpy(body_.get() + bodyFill_, bytes, take);
    bodyFill_ += take;
    bytes += take;
    n -= take;
    if (bodyFill_ == header_.bodyLength)
      if (auto r = finishFrame(); !r) return r;
  }
  return {};
}

tl::expected<void, std::string> FrameReader::finishFrame() {
  std::shared_ptr<std::uint8_t[]> body(body_.release(), FreeBytes{});
  // Read before the call, because the order in which arguments are evaluated is not fixed and the
  // move could empty `body` first. Releasing body_ above has put the reader back into its header
  // state.
  const std::uint8_t* bytes = body.get();
  return finishFrame(bytes, std::move(body));
}

tl::expected<void, std::string> FrameReader::finishFrame(const std::uint8_t* body, std::shared_ptr<const void> owner) {
  // Descriptors are handed out in arrival order, so all that this frame announces must be here by
  // its last byte. Any beyond its count stay queued for the next frame.
  if (pendingFds_.size() < header_.fdCount)
    return tl::unexpected(fmt::format("frame announces {} descriptors but {} arrived", header_.fdCount,
                                      pendingFds_.size()));
  Frame& frame = ready_.emplace_back(Frame{header_, body, std::move(owner), {}});
  if (header_.fdCount) {
    frame.fds.reserve(header_.fdCount);
    for (unsigned i = 0; i < header_.fdCount; ++i) {
      frame.fds.push_back(std::move(pendingFds_.front()));
      pendingFds_.pop_front();
    }
  }
  bodyCapacity_ = 0;
  headerFill_ = 0;
  bodyFill_ = 0;
  return {};
}

void FrameReader::ownLentBodies() {
  for (std::size_t i = readyHead_; i < ready_.size(); ++i) {
    Frame& frame = ready_[i];
    // A frame without an owner borrows from staging, except one of length 0, which has no bytes to
    // save. Frames already popped are not covered: their holder must be done with a lent body
    // before the next buffer().
    if (frame.owner || frame.header.bodyLength == 0) continue;
    auto copy = std::make_shared_for_overwrite<std::uint8_t[]>(frame.header.bodyLength);
    std::memcpy(copy.get(), frame.body, frame.header.bodyLength);
    frame.body = copy.get();
    frame.owner = std::move(copy);
  }
  lent_ = false;
}

bool FrameReader::addDescriptor(system::UniqueFd fd) {
  // The kernel hands over one frame's descriptors with its first bytes, so
  // at most the current frame's and the next one's can be waiting.
  if (pendingFds_.size() >= 2 * maxFrameDescriptors) return false;
  pendingFds_.push_back(std::move(fd));
  return true;
}

std::optional<FrameReader::Frame> FrameReader::pop() {
  if (readyHead_ == ready_.size()) return std::nullopt;
  // Advancing an index avoids shifting the remaining frames. Once the last is taken the vector is
  // emptied but keeps its room, and lent_ is dropped as no queued frame is left to copy.
  std::optional<Frame> frame(std::move(ready_[readyHead_++]));
  if (readyHead_ == ready_.size()) {
    ready_.clear();
    readyHead_ = 0;
    lent_ = false;
  }
  return frame;
}

}  // namespace quarn::xpc::wire
