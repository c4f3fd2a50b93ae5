// The object model, shared memory within one process, and the wire format.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/memory/shared_memory.h"
#include "platform/xpc/object.h"
#include "platform/xpc/shared_memory.h"
#include "platform/xpc/wire_format.h"

namespace quarn::xpc {
namespace {

// The accessors never convert: a read through the wrong one yields zero even where the value would
// fit, as 7 does in both int64 and uint64. Callers that must tell a stored zero from a wrong type
// have to look at type().
TEST(Object, ScalarsKeepTypeAndValueAndReadOtherTypesAsZero) {
  EXPECT_TRUE(Object::boolean(true).boolValue());
  EXPECT_EQ(Object::int64(-5).int64Value(), -5);
  EXPECT_EQ(Object::uint64(7).uint64Value(), 7u);
  EXPECT_EQ(Object::real(2.5).doubleValue(), 2.5);
  EXPECT_EQ(Object::uint64(7).int64Value(), 0) << "signed and unsigned are different types";
  EXPECT_EQ(Object::int64(7).uint64Value(), 0u);
  EXPECT_EQ(*Object::int64(1).type(), Type::int64);
  // An empty Object has no type at all. It is not the same as Object::null(), which is a value
  // that can be stored and sent.
  EXPECT_FALSE(Object().type());
  EXPECT_EQ(typeName(Type::int64), "int64");
  EXPECT_EQ(typeName(Type::dictionary), "dictionary");
  // Equality is identity, so these two pass only if null() and boolean() hand out the same shared
  // object on each call. int64() makes a new object each time, so two ones differ.
  EXPECT_EQ(Object::null(), Object::null());
  EXPECT_EQ(Object::boolean(false), Object::boolean(false));
  EXPECT_FALSE(Object::int64(1) == Object::int64(1)) << "objects compare by identity";
}

TEST(Object, StringsAreCopiedUpToTheirFirstNul) {
  // The explicit length keeps the NUL and the "cd" after it in the std::string. Built from the
  // bare literal it would already end at "ab", and the cut would not be tested.
  std::string text("ab\0cd", 5);
  auto object = Object::string(std::string_view(text));
  EXPECT_EQ(object.stringValue(), "ab");
  EXPECT_STREQ(object.stringPointer(), "ab");
  EXPECT_EQ(object.length(), 2u);
  char buffer[] = "xyz";
  auto copied = Object::string(buffer);
  buffer[0] = 'q';
  EXPECT_EQ(copied.stringValue(), "xyz");
}

TEST(Object, DataCopiesOrReferencesItsBytes) {
  char bytes[] = "hello";
  auto copy = Object::data(bytes, 5);
  auto owner = std::make_shared<std::string>("shared");
  // The third argument shares ownership of the bytes, so they live as long as the object does. The
  // pointer comparison below proves that nothing was copied, while `copy` still reads "hello"
  // after its source became "jello".
  auto reference = Object::dataNoCopy(owner->data(), owner->size(), owner);
  bytes[0] = 'j';
  EXPECT_EQ(std::string(static_cast<const char*>(copy.dataBytes()), copy.length()), "hello");
  EXPECT_EQ(reference.dataBytes(), owner->data());
  EXPECT_EQ(Object::data(nullptr, 0).length(), 0u);
}

TEST(Object, ContainersHoldRetainedObjects) {
  auto dictionary = Object::dictionary();
  auto array = Object::array();
  array.append(Object::int64(1));
  array.append(Object::null());
  dictionary.set("list", array);
  dictionary.set("name", Object::string("n"));
  EXPECT_EQ(dictionary.count(), 2u);
  EXPECT_EQ(dictionary.get("list"), array);
  EXPECT_EQ(dictionary.get("list").at(0).int64Value(), 1);
  // The array holds two elements, so index 2 is one past the end. Reading there gives an empty
  // Object rather than failing.
  EXPECT_FALSE(dictionary.get("list").at(2));
  // Setting an empty Object removes the key. Setting Object::null() would keep the key with a null
  // value.
  dictionary.set("name", Object());
  EXPECT_FALSE(dictionary.get("name"));
  EXPECT_EQ(dictionary.keys(), std::vector<std::string>{"list"});
  EXPECT_EQ(dictionary.description(), "{\"list\": [1, null]}");
}

// Few keys live inside the dictionary and more in a block of their own;
// either way they stay sorted and unique, whatever order they come in.
TEST(Object, DictionariesKeepTheirKeysSortedAtAnySize) {
  auto key = [](int i) {
    char text[16];
    // Zero padding makes text order equal to number order. Without it "k10" would sort before
    // "k2", and the expected list, built by counting up, would be wrong for 40 keys.
    std::snprintf(text, sizeof text, "k%03d", i);
    return std::string(text);
  };
  for (int size : {3, 4, 5, 40}) {
    SCOPED_TRACE(size);
    auto dictionary = Object::dictionary();
    std::vector<std::string> expected;
    // Keys go in from highest to lowest, so each one belongs before all those already there. With
    // size 4, k003 to k000 are added, k000 is replaced by -1 and k002 is removed, which leaves
    // k000, k001 and k003.
    for (int i = size - 1; i >= 0; --i) dictionary.set(key(i), Object::int64(i));
    for (int i = 0; i < size; ++i) expected.push_back(key(i));
    dictionary.set("k000", Object::int64(-1));  // replaced, not added
    dictionary.set(key(size / 2), Object());
    expected.erase(expected.begin() + size / 2);
    EXPECT_EQ(dictionary.keys(), expected);
    EXPECT_EQ(dictionary.count(), expected.size());
    EXPECT_EQ(dictionary.getInt64("k000"), -1);
    // The last key always survives the removal, because size / 2 is below size - 1 for every size
    // used here. With size 3 the removed key is k001 and the last is k002, still holding 2.
    EXPECT_EQ(dictionary.getInt64(expected.back()), size - 1);
    EXPECT_FALSE(dictionary.get(key(size / 2)));
  }
}

TEST(Object, ErrorSingletonsAreDistinctAndDescribed) {
  // Handlers can recognise an error by comparing it with these functions' results, which works
  // only while each of them returns one and the same object.
  EXPECT_EQ(errorConnectionInvalid(), errorConnectionInvalid());
  EXPECT_FALSE(errorConnectionInvalid() == errorConnectionInterrupted());
  EXPECT_FALSE(errorTerminationImminent() == errorPeerCodeSigningRequirement());
  EXPECT_TRUE(errorConnectionInterrupted().is(Type::error));
  EXPECT_EQ(errorConnectionInvalid().errorDescription(), "Connection invalid");
}

bool sameFile(int a, int b) {
  // Inode numbers are unique only within one device, so both are compared. A descriptor that fstat
  // rejects counts as a different file.
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

TEST(Object, FileDescriptorKeepsItsOwnDuplicateAndHandsOutNewOnes) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The original write end is closed right after this, so the write further down can succeed only
  // through a duplicate that the object made for itself.
  auto object = Object::fileDescriptor(pipeFds[1]);
  ::close(pipeFds[1]);
  // Each call returns a new descriptor that belongs to the caller, who must close it. The object's
  // own duplicate is not affected by that.
  int first = object.duplicateFd();
  int second = object.duplicateFd();
  EXPECT_GE(first, 3);
  EXPECT_NE(first, second);
  EXPECT_TRUE(sameFile(first, second));
  EXPECT_EQ(::write(first, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(pipeFds[0], &c, 1), 1);
  ::close(first);
  ::close(second);
  ::close(pipeFds[0]);
  // A descriptor that cannot be duplicated gives an empty Object, and asking an object of another
  // type for a descriptor gives -1.
  EXPECT_FALSE(Object::fileDescriptor(-1));
  EXPECT_EQ(Object::int64(3).duplicateFd(), -1);
}

// EXPECT_EXIT runs the block in a child process, so the test runner keeps its own streams. The
// pipe takes the lowest free numbers, 0 and 1, and adopt() and fileDescriptor() must each move
// their end above 2. The child reports through its exit code, as it has no stream left to print
// to.
TEST(Descriptors, NeverLandOnTheStandardStreams) {
  // In a child whose standard streams are closed, every new descriptor would
  // otherwise take 0, 1 and 2.
  EXPECT_EXIT(
      {
        ::close(0);
        ::close(1);
        ::close(2);
        int pipeFds[2];
        bool ok = ::pipe(pipeFds) == 0;
        system::UniqueFd adopted = system::UniqueFd::adopt(pipeFds[0]);
        auto region = SharedRegion::create(4096);
        auto object = Object::fileDescriptor(pipeFds[1]);
        int duplicate = object.duplicateFd();
        ok = ok && adopted.get() > 2 && region.memfd() > 2 && duplicate > 2;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SharedMemory, AMappingSeesTheCreatorsPagesBothWays) {
  auto region = SharedRegion::create(1 << 20);
  std::memset(region.address(), 0xAB, region.length());
  // The object covers the region from its second page on, so byte 0 of the mapping is byte 4096 of
  // the region, and the write to byte 1 shows up at 4097.
  auto object = sharedMemory(static_cast<char*>(region.address()) + 4096, 8192);
  ASSERT_TRUE(object);
  EXPECT_EQ(sharedMemoryLength(object), 8192u);
  auto mapped = MappedRegion::map(object, MappedRegion::Access::readWrite);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->length(), 8192u);
  EXPECT_EQ(static_cast<unsigned char*>(mapped->address())[0], 0xAB);
  static_cast<unsigned char*>(mapped->address())[1] = 0x11;
  EXPECT_EQ(static_cast<unsigned char*>(region.address())[4097], 0x11);
  // If the file could shrink, touching a mapped page beyond its new end would kill the process
  // with SIGBUS.
  EXPECT_NE(::ftruncate(region.memfd(), 4096), 0) << "a region cannot shrink under a peer's mapping";
}

TEST(SharedMemory, RefusesMemoryOutsideRegisteredRangesAndRangesBeyondTheFile) {
  auto region = SharedRegion::create(8192);
  char local[16];
  // Stack memory belongs to no registered region, so there is no file a peer could map.
  EXPECT_FALSE(sharedMemory(local, sizeof local));
  // The ends of both ranges are checked: here one byte too many, and below an offset of 4096 plus
  // 8192 bytes, which ends at 12288 in a file of 8192.
  EXPECT_FALSE(sharedMemory(region.address(), 8193));
  EXPECT_FALSE(sharedMemory(region.memfd(), 4096, 8192));
  // mmap accepts only page-aligned offsets, so a range starting at 100 needs a mapping that begins
  // earlier. address() must still point at the range itself: byte 100 of the region is read as
  // byte 0.
  auto unaligned = sharedMemory(region.memfd(), 100, 50);
  ASSERT_TRUE(unaligned);
  static_cast<char*>(region.address())[100] = 'q';
  EXPECT_EQ(static_cast<char*>(MappedRegion::map(unaligned)->address())[0], 'q');
}

// An object shares its region's descriptor instead of duplicating it, so it
// must keep naming the same pages after the region is freed (its descriptor
// closed by the region, its number free for another file).
TEST(SharedMemory, PoolBuffersAreNamedByAddressUntilReleased) {
  // Because nothing is cached, the end of the inner scope really frees the region. The checks
  // after that scope depend on it.
  memory::SharedMemoryPool pool(memory::SharedMemoryPool::Settings{0, 0});  // caches nothing
  const void* address = nullptr;
  Object outliving;
  {
    auto buffer = pool.allocate(3 * 4096);
    ASSERT_TRUE(buffer);
    address = buffer->data();
    buffer->data()[4096] = std::byte{'p'};
    auto object = sharedMemory(buffer->data() + 4096, 4096);
    ASSERT_TRUE(object);
    EXPECT_EQ(static_cast<char*>(MappedRegion::map(object)->address())[0], 'p');
    // This handle keeps the object alive after the buffer and its region are gone.
    outliving = object;
  }
  EXPECT_FALSE(sharedMemory(address, 4096)) << "a freed region is no longer registered";
  const int reused = ::memfd_create("another", MFD_CLOEXEC);  // may take the freed region's number
  // An object that had remembered only the descriptor's number could now map the new, empty file.
  // Reading 'p' shows that it still holds the old one.
  auto mapped = MappedRegion::map(outliving);
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_EQ(static_cast<char*>(mapped->address())[0], 'p');
  ::close(reused);
}

// The bytes a frame puts on the wire.
std::string flatten(const wire::EncodedFrame& frame) {
  std::string bytes;
  for (auto& iov : frame.iovecs()) bytes.append(static_cast<const char*>(iov.iov_base), iov.iov_len);
  return bytes;
}

// Runs one encoded frame through the reader and the decoder, as a receiver would.
Object roundTrip(const Object& message) {
  auto frame = wire::encodeFrame(wire::FrameKind::message, 9, message);
  EXPECT_TRUE(frame) << (frame ? "" : frame.error());
  std::string bytes = flatten(*frame);
  EXPECT_EQ(bytes.size(), frame->totalLength());
  wire::FrameReader reader;
  // The reader takes ownership of what it is given, so it gets duplicates and the frame keeps its
  // own. They go in before the bytes, because a frame that announces descriptors is rejected if
  // they are absent when it completes.
  for (int fd : frame->descriptors()) reader.addDescriptor(system::UniqueFd::duplicate(fd));
  // Feed in uneven pieces, as a stream delivers them.
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto buffer = reader.buffer();
    // A message of more than 1 MiB takes at least 135 such pieces. buffer() is asked again before
    // each one, since the place to write moves on as bytes arrive.
    std::size_t n = std::min({buffer.size(), bytes.size() - at, std::size_t(7777)});
    std::memcpy(buffer.data(), bytes.data() + at, n);
    EXPECT_TRUE(reader.received(n));
    at += n;
  }
  auto received = reader.pop();
  EXPECT_TRUE(received);
  EXPECT_EQ(received->header.id, 9u);
  auto body = wire::decodeBody(received->bytes(), received->owner, received->fds);
  EXPECT_TRUE(body) << (body ? "" : body.error());
  return body ? *body : Object();
}

TEST(Wire, EveryTransferableTypeSurvivesARoundTrip) {
  auto region = SharedRegion::create(4096);
  static_cast<char*>(region.address())[5] = 'r';
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::string big(1 << 20, 'z');
  auto message = Object::dictionary();
  message.set("null", Object::null());
  message.set("bool", Object::boolean(true));
  message.set("int", Object::int64(-42));
  message.set("uint", Object::uint64(~0ull));
  message.set("double", Object::real(-0.5));
  message.set("string", Object::string("text"));
  message.set("small", Object::data("ab", 2));
  // With a null owner nothing keeps the bytes alive, so `big` must outlive the message and every
  // frame that refers to it.
  message.set("big", Object::dataNoCopy(big.data(), big.size(), nullptr));
  message.set("uuid", Object::uuid(Uuid{1, 2, 3}));
  message.set("fd", Object::fileDescriptor(pipeFds[1]));
  message.set("shm", region.object());
  auto nested = Object::array();
  nested.append(Object::dictionary());
  message.set("nested", nested);

  auto back = roundTrip(message);
  ASSERT_TRUE(back.is(Type::dictionary));
  EXPECT_EQ(back.description(), message.description());
  EXPECT_EQ(back.get("uint").uint64Value(), ~0ull);
  EXPECT_EQ(std::string(static_cast<const char*>(back.get("big").dataBytes()), back.get("big").length()), big);
  // The frame and reader inside roundTrip are gone by now, so this works only if the decoded
  // object holds a descriptor of its own. The byte written to it must come out of the original
  // pipe.
  int fd = back.get("fd").duplicateFd();
  EXPECT_EQ(::write(fd, "p", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(pipeFds[0], &c, 1), 1);
  EXPECT_EQ(c, 'p');
  EXPECT_EQ(static_cast<char*>(MappedRegion::map(back.get("shm"))->address())[5], 'r');
  ::close(fd);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(Wire, ADescriptorFloodIsRefused) {
  wire::FrameReader reader;
  int accepted = 0;
  while (reader.addDescriptor(system::UniqueFd::adopt(::open("/dev/null", O_RDONLY | O_CLOEXEC)))) ++accepted;
  // The reader itself sets the bound: it holds two full frames' worth of descriptors that no frame
  // has claimed, and refuses the next one.
  EXPECT_EQ(accepted, 2 * static_cast<int>(wire::maxFrameDescriptors));
}

TEST(Wire, ObjectsThatCannotTravelAreRefused) {
  auto message = Object::dictionary();
  // An error object has no form on the wire, and a single such value makes the encoding of the
  // whole message fail.
  message.set("error", errorConnectionInvalid());
  EXPECT_FALSE(wire::encodeFrame(wire::FrameKind::message, 1, message));
}

std::string frameWithBody(const std::string& body, std::uint16_t fds = 0) {
  // The body length is always the true one, so a case built with this is wrong only in its body or
  // in the number of descriptors it announces.
  wire::FrameHeader header{wire::frameMagic, 1, fds, 0, body.size()};
  std::string bytes(reinterpret_cast<const char*>(&header), wire::frameHeaderSize);
  return bytes + body;
}

// Counts and lengths travel as eight raw bytes in the machine's own order. On a little-endian
// machine u64(1) is a 1 followed by seven zero bytes.
std::string u64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Hands `stream` to the reader as one receive would.
void receiveAtOnce(wire::FrameReader& reader, const std::string& stream) {
  auto buffer = reader.buffer();
  // ASSERT returns from this helper only, not from the test that called it.
  ASSERT_LE(stream.size(), buffer.size());
  std::memcpy(buffer.data(), stream.data(), stream.size());
  ASSERT_TRUE(reader.received(stream.size()));
}

TEST(Wire, MalformedInputIsRejectedWithAnError) {
  struct Case {
    const char* name;
    std::string stream;
  };
  // The tag of a dictionary. The number of entries follows, then for each entry the key's length,
  // the key and a tagged value: u64(2), u64(1), "k" and one zero byte start a dictionary of two
  // entries whose first key is "k".
  const std::string dict = "\x0c";
  const Case cases[] = {
      {"bad magic", std::string(24, 'x')},
      {"unknown frame kind", [] {
         // The header is complete and announces no body, so the kind is the only thing wrong with
         // it.
         wire::FrameHeader h{wire::frameMagic, 9, 0, 0, 0};
         return std::string(reinterpret_cast<const char*>(&h), 24);
       }()},
      {"too many descriptors", [] {
         wire::FrameHeader h{wire::frameMagic, 1, 254, 0, 0};
         return std::string(reinterpret_cast<const char*>(&h), 24);
       }()},
      {"descriptors announced but absent", frameWithBody(dict + u64(0), 1)},
      {"unknown tag", frameWithBody("\x63")},
      {"truncated int64", frameWithBody(std::string("\x02\x01", 2))},
      {"string longer than the body", frameWithBody("\x05" + u64(100) + "ab")},
      {"NUL inside a string", frameWithBody("\x05" + u64(3) + std::string("a\0b", 3))},
      {"huge array count", frameWithBody("\x0b" + u64(~0ull))},
      {"duplicate key", frameWithBody(dict + u64(2) + u64(1) + "k" + std::string(1, '\0') + u64(1) + "k" +
                                      std::string(1, '\0'))},
      {"duplicate key among keys out of order",
       frameWithBody(dict + u64(3) + u64(1) + "b" + std::string(1, '\0') + u64(1) + "a" + std::string(1, '\0') +
                     u64(1) + "b" + std::string(1, '\0'))},
      {"descriptor index without descriptors", frameWithBody(std::string("\x08\x00\x00\x00\x00", 5))},
      {"bool other than 0 or 1", frameWithBody("\x01\x02")},
      {"trailing bytes", frameWithBody(std::string("\x00\x00", 2))},
      {"deep nesting", [] {
         std::string body;
         // Each level is a well-formed array of one element, nine bytes long, so only the depth
         // can be the reason to refuse this body of 1801 bytes. A decoder that recursed without a
         // bound could be made to use up its stack.
         for (int i = 0; i < 200; ++i) body += "\x0b" + u64(1);
         return frameWithBody(body + std::string(1, '\0'));
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::FrameReader reader(1 << 20);
    auto buffer = reader.buffer();
    ASSERT_LE(c.stream.size(), buffer.size());
    std::memcpy(buffer.data(), c.stream.data(), c.stream.size());
    // Input is judged in two stages: the frame reader checks the header and the descriptors, the
    // decoder checks the body. A case may fail in either, but one that passes the reader must then
    // yield a whole frame that the decoder refuses.
    auto read = reader.received(c.stream.size());
    if (!read) continue;  // rejected by the frame reader
    auto frame = reader.pop();
    ASSERT_TRUE(frame);
    auto body = wire::decodeBody(frame->bytes(), nullptr, frame->fds);
    EXPECT_FALSE(body);
  }
}

// Another encoder may send the keys in any order: they are read sorted.
TEST(Wire, ADictionaryWhoseKeysComeOutOfOrderIsReadSorted) {
  std::string body = "\x0c" + u64(6);
  // Each value is the character code of its key, 102 for "f", so the test also notices if sorting
  // moved the keys without their values.
  for (const char* key : {"f", "c", "a", "e", "b", "d"})
    body += u64(1) + key + "\x02" + u64(static_cast<std::uint64_t>(key[0]));
  wire::FrameReader reader;
  receiveAtOnce(reader, frameWithBody(body));
  auto frame = reader.pop();
  ASSERT_TRUE(frame);
  auto dictionary = wire::decodeBody(frame->bytes(), nullptr, frame->fds);
  ASSERT_TRUE(dictionary) << dictionary.error();
  EXPECT_EQ(dictionary->keys(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  for (const char* key : {"a", "b", "c", "d", "e", "f"}) EXPECT_EQ(dictionary->getInt64(key), key[0]);
}

// Small bodies are decoded where they were received: what outlives the
// reader's next receive must not depend on that buffer.
TEST(Wire, ReceivedBodiesAndTheirDataOutliveTheReadersNextReceive) {
  auto message = [](const char* text) {
    auto dictionary = Object::dictionary();
    dictionary.set("data", Object::data(text, std::strlen(text)));
    dictionary.set("name", Object::string(text));
    auto frame = wire::encodeFrame(wire::FrameKind::message, 1, dictionary);
    EXPECT_TRUE(frame);
    return flatten(*frame);
  };
  wire::FrameReader reader;
  // Both frames arrive in one receive, so the second still lies in the reader's buffer while the
  // first is decoded.
  receiveAtOnce(reader, message("first") + message("second"));
  auto first = reader.pop();
  ASSERT_TRUE(first);
  auto decoded = wire::decodeBody(first->bytes(), first->owner, first->fds);
  ASSERT_TRUE(decoded) << decoded.error();
  // The next receive writes over the buffer while the second frame waits.
  auto buffer = reader.buffer();
  // received() is not called, so these bytes never count as input and only overwrite the free
  // space. Data of the first message that still pointed there would read as 0xee, and the waiting
  // second frame must stay whole.
  std::memset(buffer.data(), 0xee, buffer.size());
  auto second = reader.pop();
  ASSERT_TRUE(second);
  auto later = wire::decodeBody(second->bytes(), second->owner, second->fds);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->getString("name"), "second");
  EXPECT_EQ(std::string(static_cast<const char*>(decoded->get("data").dataBytes()), decoded->get("data").length()),
            "first");
}

// A sender encodes every frame into the same one, cleared in between.
TEST(Wire, AFrameEncodedAgainCarriesNothingOfTheLastOne) {
  std::string big(4096, 'b');
  auto large = Object::dictionary();
  large.set("big", Object::dataNoCopy(big.data(), big.size(), nullptr));
  // Standard error serves merely as a descriptor that is open. Together the three values leave
  // referenced bytes, a descriptor and copied bytes behind in the frame for clear() to remove.
  large.set("fd", Object::fileDescriptor(STDERR_FILENO));
  large.set("small", Object::data("s", 1));
  auto small = Object::dictionary();
  small.set("k", Object::int64(1));

  wire::EncodedFrame reused;
  ASSERT_TRUE(wire::encodeFrameInto(reused, wire::FrameKind::message, 1, large));
  reused.clear();
  ASSERT_TRUE(wire::encodeFrameInto(reused, wire::FrameKind::message, 2, small));
  // A new frame with the same id and body is the yardstick: any leftover would change the bytes or
  // the length. Descriptors travel beside the bytes, so they need a check of their own.
  auto fresh = wire::encodeFrame(wire::FrameKind::message, 2, small);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(flatten(reused), flatten(*fresh));
  EXPECT_EQ(reused.totalLength(), fresh->totalLength());
  EXPECT_TRUE(reused.descriptors().empty());
}

}  // namespace
}  // namespace quarn::xpc
