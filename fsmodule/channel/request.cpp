#include "fsmodule/channel/request.h"

#include <atomic>
#include <limits>

#include "fsmodule/channel/byte_count.h"
#include "fsmodule/channel/channel_log.h"
#include "fsmodule/channel/prefixed_array.h"
#include "platform/memory/shared_memory.h"
#include "platform/system/fatal.h"

namespace quarn::channel {

namespace {

constexpr auto kRequestTag = "QNChannel/Request";

// Every request of the process draws from here. 0 marks notifications in
// the reply direction, so it is never handed out, also after a wrap.
std::atomic<std::uint64_t> uniqueCounter{1};

std::uint64_t nextUnique() {
  for (;;) {
    const auto value = uniqueCounter.fetch_add(1, std::memory_order_relaxed);
    if (value != 0) return value;
  }
}

// One buffer for a run of consecutive managed segments, laid back to back,
// every byte written by its segment (zeros where a segment has no
// initializer), so a reused region need not be cleared first. Runs of the
// threshold or more are shareable; when shared memory cannot be had the run
// travels inline instead, which the wire allows for any region.
struct Run {
  const PrefixedArray<BodySegment>& segments;
  std::size_t first;
  std::size_t end;

  void write(MutableByteView buffer) const {
    std::size_t offset = 0;
    for (auto i = first; i < end; ++i) {
      const auto& segment = segments[i];
      if (!segment.isManaged()) system::fatalError(kRequestTag, 109);
      const auto& managed = segment.managedValue();
      const auto size = static_cast<std::size_t>(managed.byteCount);
      if (size > 0 && managed.initializer) managed.initializer(buffer.subspan(offset, size));
      else if (size > 0) std::memset(buffer.data() + offset, 0, size);
      offset += size;
    }
  }
};

RawDataRef materialize(const PrefixedArray<BodySegment>& segments, std::size_t first, std::size_t end,
                       std::int64_t byteCount, memory::SharedMemoryPool& pool) {
  // One reference, so the callback fits a std::function without an allocation.
  const Run run{segments, first, end};
  const auto initializer = [&run](MutableByteView buffer) { run.write(buffer); };
  const auto size = static_cast<std::size_t>(byteCount);
  RawDataRef data;
  if (size > 0 && size >= memory::sharedMemoryThreshold())
    data = RawData::makeShareable(size, initializer, pool, memory::SharedMemoryPool::Contents::overwritten);
  if (!data) data = RawData::makePrivate(size, initializer);
  if (!data) {
    channelLogger().error("Failed to materialize raw data");
    system::fatalError(kRequestTag, 119, "Failed to materialize raw data");
  }
  return data;
}

}  // namespace

BodySegment BodySegment::managedCopy(std::vector<std::byte> bytes) {
  const auto count = static_cast<std::int64_t>(bytes.size());
  return BodySegment(Managed{count, [bytes = std::move(bytes)](MutableByteView out) {
                               std::memcpy(out.data(), bytes.data(), bytes.size());
                             }});
}

BodySegment BodySegment::managedCopy(std::string_view text) {
  const auto* start = reinterpret_cast<const std::byte*>(text.data());
  return managedCopy(std::vector<std::byte>(start, start + text.size()));
}

BodySegment BodySegment::unmanagedSharable(ByteView bytes) {
  // The memory is the caller's: never freed here, and only read by the peer.
  MutableByteView view{const_cast<std::byte*>(bytes.data()), bytes.size()};
  return BodySegment(Unmanaged{RawData::shareableBuffer(view, RawData::Deallocator::none())});
}

std::int64_t BodySegment::count() const {
  if (const auto* managed = std::get_if<Managed>(&value_)) return managed->byteCount;
  const auto& data = std::get<Unmanaged>(value_).data;
  return data ? data->count() : 0;
}

Request::Request(std::uint64_t nodeID, fuse::fuse_opcode operation, std::uint32_t user, std::uint32_t group,
                 std::uint32_t process, RawDataRef reply, const RequestBody& body, memory::SharedMemoryPool& pool)
    : unique_(nextUnique()), reply_(std::move(reply)) {
  std::int64_t length = static_cast<std::int64_t>(sizeof(fuse::fuse_in_header));
  for (const auto& segment : body)
    length = checkedByteSum(length, segment.count(), kRequestTag, 83, "Request body size overflows");
  if (length > std::numeric_limits<std::uint32_t>::max())
    system::fatalError(kRequestTag, 77, "Request length does not fit 32 bits");

  fuse::fuse_in_header header{};
  header.len = static_cast<std::uint32_t>(length);
  header.opcode = static_cast<std::uint32_t>(operation);
  header.unique = unique_;
  header.nodeid = nodeID;
  header.uid = user;
  header.gid = group;
  header.pid = process;
  // Copied from this frame while the request is built: a callback this small
  // needs no allocation.
  const BodySegment headerSegment(BodySegment::Managed{
      static_cast<std::int64_t>(sizeof header),
      [&header](MutableByteView out) { std::memcpy(out.data(), &header, sizeof header); }});
  const PrefixedArray<BodySegment> segments(headerSegment, body);

  std::size_t runStart = 0;
  std::int64_t runBytes = 0;
  bool inRun = false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    if (segment.isManaged()) {
      if (!inRun) {
        runStart = i;
        runBytes = 0;
        inRun = true;
      }
      runBytes = checkedByteSum(runBytes, segment.managedValue().byteCount, kRequestTag, 83, "Request body size overflows");
      continue;
    }
    if (inRun) body_.append(materialize(segments, runStart, i, runBytes, pool));
    inRun = false;
    body_.append(segment.unmanagedValue().data);
  }
  if (inRun) body_.append(materialize(segments, runStart, segments.size(), runBytes, pool));
}

Request Request::statfs() { return Request(1, fuse::fuse_opcode::FUSE_STATFS, 0, 0, 0, nullptr, RequestBody{}); }

Request Request::destroy() { return Request(1, fuse::fuse_opcode::FUSE_DESTROY, 0, 0, 0, nullptr, RequestBody{}); }

void Request::setNextUniqueForTesting(std::uint64_t next) { uniqueCounter.store(next, std::memory_order_relaxed); }

}  // namespace quarn::channel
