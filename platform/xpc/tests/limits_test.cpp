// Hostile peers against a server: peers that lie about their frames, park
// descriptors, send faster than the server's handler works, stop reading, or
// use up the server's descriptors. None of them may exhaust the server's
// memory or descriptors, nor hold the threads that serve everyone else.
// Raw sockets play the hostile peers; the servers are real listeners, in this
// process or, where the descriptor limit matters, in a peer process.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/xpc/connection.h"
#include "platform/xpc/service_launcher.h"
#include "platform/xpc/shared_memory.h"
#include "platform/xpc/tests/event_recorder.h"
#include "platform/xpc/tests/tracked_listener.h"
#include "platform/xpc/wire_format.h"
#include "tests/support/build_tree.h"
#include "tests/support/ready_process.h"
#include "tests/support/sanitizers.h"

extern char** environ;

namespace quarn::xpc {
namespace {

using testing::EventRecorder;
using testing::TrackedListener;
constexpr std::size_t mebibyte = 1 << 20;

std::string uniqueName(std::string_view what) { return fmt::format("limits.{}.{}", what, ::getpid()); }

// A field of /proc/<pid>/status, in bytes ("VmSize", "VmRSS").
std::size_t statusBytes(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) != 0 || line.size() <= field.size() || line[field.size()] != ':') continue;
    return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) ++count;
  return count;
}

// Whether the process's open descriptors fall below `bound` within a few
// seconds (the server works on its own threads; this waits for it, bounded).
bool settlesBelow(pid_t pid, std::size_t bound) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (openDescriptors(pid) >= bound) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// User plus system time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) {
      system = std::stol(field);
      break;
    }
  }
  return user + system;
}

Object request(std::string_view op, std::int64_t value = 0) {
  auto message = Object::dictionary();
  message.set("op", Object::string(op));
  message.set("value", Object::int64(value));
  return message;
}

// The bytes of one frame as they travel.
std::string frameBytes(wire::FrameKind kind, std::uint64_t id, const Object& body) {
  auto frame = wire::encodeFrame(kind, id, body);
  std::string bytes;
  for (auto& piece : frame->iovecs()) bytes.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
  return bytes;
}

std::string header(std::uint16_t descriptors, std::uint64_t bodyLength) {
  wire::FrameHeader fields{wire::frameMagic, static_cast<std::uint16_t>(wire::FrameKind::message), descriptors, 0,
                           bodyLength};
  return std::string(reinterpret_cast<const char*>(&fields), wire::frameHeaderSize);
}

// A peer that speaks the wire by hand.
class RawClient {
public:
  // Connects to the Mach service; with `greeted`, waits for the server's greeting.
  RawClient(const std::string& service, bool greeted) : fd_(connectMachService(service)) {
    connected_ = static_cast<bool>(fd_);
    char hello[wire::frameHeaderSize];
    if (connected_ && greeted) connected_ = ::recv(fd(), hello, sizeof hello, MSG_WAITALL) == sizeof hello;
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }
  bool write(std::string_view bytes) { return writeWith(bytes, -1, 0); }
  // Writes `bytes` with `count` copies of `descriptor` riding on them.
  bool writeWith(std::string_view bytes, int descriptor, std::size_t count) {
    std::vector<char> control(count ? CMSG_SPACE(sizeof(int) * count) : 0);
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (count) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int) * count);
      std::vector<int> copies(count, descriptor);
      std::memcpy(CMSG_DATA(cmsg), copies.data(), sizeof(int) * count);
    }
    return ::sendmsg(fd(), &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

private:
  system::UniqueFd fd_;
  bool connected_ = false;
};

// A Mach-service listener in this process. Its peers answer "echo" with the
// value, "blob" with that many bytes of data (up to 4 MiB), and count "slow" messages, the
// first of which waits until openGate().
class Server {
public:
  explicit Server(std::string_view what) : name_(uniqueName(what)) { listener_.activate(); }
  // A "slow" message held at the gate would keep its connection from ending.
  ~Server() { openGate(); }

  const std::string& name() const { return name_; }
  Connection client(EventRecorder& events) { return events.recording(Connection::createMachService(name_)); }
  void openGate() {
    std::lock_guard lock(mutex_);
    gateOpen_ = true;
    changed_.notify_all();
  }
  bool waitForSlowCount(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return slow_ >= n; });
  }

private:
  void handle(const Object& message) {
    auto op = message.getString("op");
    if (op == "slow") {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return gateOpen_; });
      ++slow_;
      changed_.notify_all();
      return;
    }
    auto reply = createReply(message);
    if (!reply) return;
    if (op == "map") {
      // As a FUSE server answering a read: it writes into the region it was
      // lent, and keeps the mapping when asked.
      auto mapped = MappedRegion::map(message.get("region"), MappedRegion::Access::readWrite);
      if (mapped) static_cast<char*>(mapped->address())[0] = 'w';
      reply.set("value", Object::int64(mapped ? 1 : 0));
      if (mapped && message.get("hold").boolValue()) {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(*mapped));
      }
    } else if (op == "blob") {
      static const std::string blob(4 * mebibyte, 'b');
      auto length = std::min<std::size_t>(blob.size(), static_cast<std::size_t>(message.getInt64("value")));
      reply.set("value", Object::dataNoCopy(blob.data(), length, nullptr));
    } else {
      reply.set("value", message.get("value"));
    }
    remoteConnection(reply).send(reply);
  }

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MappedRegion> held_;
  bool gateOpen_ = false;
  std::size_t slow_ = 0;
  // Last: its handlers use the members above until it is gone.
  TrackedListener listener_{Connection::createMachService(name_, MachServiceRole::listener),
                            [this](const Object& message) {
                              if (message.is(Type::dictionary)) handle(message);
                            }};
};

bool echoes(Connection& connection, std::int64_t value) {
  auto reply = connection.sendWithReplySync(request("echo", value));
  return reply.is(Type::dictionary) && reply.getInt64("value") == value;
}

TEST(Limits, FrameHeadersThatLieAboutTheirLengthCostOnlyTheBytesThatArrived) {
  Server server("lying");
  EventRecorder events;
  auto good = server.client(events);
  ASSERT_TRUE(echoes(good, 1));
  std::size_t before = statusBytes(::getpid(), "VmSize");
  std::vector<std::unique_ptr<RawClient>> liars;
  for (int i = 0; i < 8; ++i) {
    liars.push_back(std::make_unique<RawClient>(server.name(), true));
    ASSERT_TRUE(liars.back()->connected());
    // Announces the largest body allowed, then sends a few bytes of it.
    ASSERT_TRUE(liars.back()->write(header(0, wire::defaultMaxFrameBody) + std::string(16, 'x')));
  }
  // The server reads in the order its sockets became readable: the liars first.
  ASSERT_TRUE(echoes(good, 2));
  std::size_t after = statusBytes(::getpid(), "VmSize");
  // One announced body reserved is already this much; threads the runtime
  // starts meanwhile reserve stacks and malloc arenas of 64 MiB each, which
  // is not what this looks for.
  EXPECT_LT(after - std::min(after, before), wire::defaultMaxFrameBody) << "address space reserved for bodies that never came";
  ASSERT_TRUE(events.finish(good));
}

TEST(Limits, AFastSenderIsNotReadFasterThanTheHandlerTakesItsMessages) {
  Server server("flooded");
  RawClient sender(server.name(), true);
  ASSERT_TRUE(sender.connected());
  auto message = request("slow");
  std::string payload(64 * 1024, 'p');
  message.set("payload", Object::data(payload.data(), payload.size()));
  const std::string frame = frameBytes(wire::FrameKind::message, 0, message);

  const std::size_t before = statusBytes(::getpid(), "VmRSS");
  constexpr std::size_t frames = 20'000;  // 1.28 GB when all of it is taken in
  std::size_t sent = 0, offset = 0;
  bool stalled = false;
  while (sent < frames && !stalled) {
    ssize_t n = ::send(sender.fd(), frame.data() + offset, frame.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      // A server that stopped reading leaves the socket full.
      pollfd writable{sender.fd(), POLLOUT, 0};
      stalled = ::poll(&writable, 1, 2000) == 0;
      continue;
    }
    offset += static_cast<std::size_t>(n);
    if (offset < frame.size()) continue;
    offset = 0;
    ++sent;
    // Stop early when memory has clearly run away.
    if (sent % 512 == 0 && statusBytes(::getpid(), "VmRSS") > before + 512 * mebibyte) break;
  }
  const std::size_t now = statusBytes(::getpid(), "VmRSS");
  const std::size_t grown = now - std::min(before, now);
  EXPECT_LT(grown, 128 * mebibyte) << "after " << sent << " messages of 64 KiB to a handler that takes none";
  EXPECT_LT(sent, frames) << "the server kept reading from a peer its handler could not keep up with";

  // Once the handler drains the messages the rest of the stream is read.
  server.openGate();
  while (offset > 0 && offset < frame.size()) {
    ssize_t n = ::send(sender.fd(), frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    offset += static_cast<std::size_t>(n);
  }
  if (offset == frame.size()) ++sent;
  EXPECT_TRUE(server.waitForSlowCount(sent));
}

TEST(Limits, PeersThatStopReadingDoNotDelayAnotherConnection) {
  setSendStallLimitForTesting(std::chrono::seconds(60));
  Server server("deaf");
  // As many as the global pool has threads, so that one blocked send each would stop it.
  const unsigned deafCount = std::max(8u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<RawClient>> deaf;
  for (unsigned i = 0; i < deafCount; ++i) {
    deaf.push_back(std::make_unique<RawClient>(server.name(), true));
    ASSERT_TRUE(deaf.back()->connected());
    // Replies far larger than the socket buffers, which nobody reads.
    for (std::uint64_t id = 1; id <= 4; ++id)
      ASSERT_TRUE(deaf.back()->write(frameBytes(wire::FrameKind::message, id, request("blob", 2 * mebibyte))));
  }
  EventRecorder events, replies;
  auto good = server.client(events);
  good.sendWithReply(request("echo", 9), [&replies](const Object& reply) { replies.record(reply); });
  ASSERT_TRUE(replies.waitForCount(1)) << "the ninth connection was not answered";
  EXPECT_EQ(replies.events()[0].getInt64("value"), 9);
  ASSERT_TRUE(events.finish(good));
}

// A server in a peer process, with a descriptor limit of its own.
class LimitedServer : public quarn::testing::ReadyProcess {
public:
  LimitedServer(const std::string& name, unsigned descriptorLimit)
      : ReadyProcess(options(name, descriptorLimit)) {}

private:
  static Options options(const std::string& name, unsigned descriptorLimit) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.push_back(fmt::format("QUARN_TEST_DESCRIPTOR_LIMIT={}", descriptorLimit));
    return Options{{quarn::testing::builtFile(XPC_CONFORMANCE_PEER), "server", name}, std::move(environment), -1};
  }
};

TEST(Limits, AServerOutOfDescriptorsKeepsServingWithoutSpinningAndAcceptsOnceSomeAreFree) {
#if defined(QUARN_TEST_ADDRESS_SANITIZER)
  // The undefined-behaviour checker opens a pipe to probe an object's memory
  // before it trusts its type; in a server that has no descriptor left it
  // reports every such object as bad and stops the server.
  GTEST_SKIP() << "needs a server whose sanitizers work without descriptors; runs in the thread-sanitizer build";
#endif
  auto name = uniqueName("exhausted");
  LimitedServer server(name, 64);
  ASSERT_TRUE(server.ready());
  EventRecorder events;
  auto good = events.recording(Connection::createMachService(name));
  ASSERT_TRUE(echoes(good, 1));

  // Each accepted peer costs the server descriptors; these use up the rest.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 64; ++i) flood.push_back(std::make_unique<RawClient>(name, false));
  ASSERT_TRUE(echoes(good, 2)) << "the server went down when its descriptors ran out";

  // Connections wait in the backlog: the listener must not retry at once, for ever.
  long ticksBefore = cpuTicks(server.pid());
  auto window = std::chrono::seconds(1);
  std::this_thread::sleep_for(window);
  long spent = cpuTicks(server.pid()) - ticksBefore;
  EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 2) << "the server spent CPU while it had nothing to do";
  EXPECT_TRUE(echoes(good, 3));

  flood.clear();
  EventRecorder lateEvents;
  auto late = lateEvents.recording(Connection::createMachService(name));
  EXPECT_TRUE(echoes(late, 4)) << "the server did not accept again once descriptors were free";
  ASSERT_TRUE(lateEvents.finish(late));
  ASSERT_TRUE(events.finish(good));
}

TEST(Limits, DescriptorsParkedByUnfinishedFramesStayWithinTheServersBudget) {
  auto name = uniqueName("parked");
  constexpr unsigned limit = 1024;
  LimitedServer server(name, limit);
  ASSERT_TRUE(server.ready());
  EventRecorder events;
  auto good = events.recording(Connection::createMachService(name));
  ASSERT_TRUE(echoes(good, 1));

  // Each hostile peer sends a frame's descriptors and first bytes, never the rest.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  std::vector<std::unique_ptr<RawClient>> hoarders;
  for (int i = 0; i < 8; ++i) {
    hoarders.push_back(std::make_unique<RawClient>(name, true));
    ASSERT_TRUE(hoarders.back()->connected());
    hoarders.back()->writeWith(header(wire::maxFrameDescriptors, 64) + "partial", pipe[0], wire::maxFrameDescriptors);
  }
  ::close(pipe[0]);
  ::close(pipe[1]);
  ASSERT_TRUE(echoes(good, 2));
  // The server counts a peer's descriptors after they arrived, so for a moment
  // it holds them before it drops the peer; what matters is where it settles.
  EXPECT_TRUE(settlesBelow(server.pid(), limit * 5 / 8)) << "unfinished frames hold the server's descriptors";

  EventRecorder lateEvents;
  auto late = lateEvents.recording(Connection::createMachService(name));
  EXPECT_TRUE(echoes(late, 3));
  ASSERT_TRUE(lateEvents.finish(late));
  ASSERT_TRUE(events.finish(good));
}

// ---- shared memory named by number ------------------------------------------

Object mapRequest(const Object& region, bool hold = false) {
  auto message = request("map");
  message.set("region", region);
  message.set("hold", Object::boolean(hold));
  return message;
}

// Mappings in this process of the memfd with inode `inode`.
std::size_t mappingsOf(ino_t inode) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::size_t count = 0;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device;
    ino_t found = 0;
    fields >> range >> permissions >> offset >> device >> found;
    if (found == inode && line.find("memfd:") != std::string::npos) ++count;
  }
  return count;
}

std::size_t memfdMappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::size_t count = 0;
  while (std::getline(maps, line)) count += line.find("memfd:") != std::string::npos;
  return count;
}

std::size_t memfdDescriptors() {
  std::size_t count = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    count += std::filesystem::read_symlink(entry.path(), ignored).string().find("memfd:") != std::string::npos;
  }
  return count;
}

ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST(Limits, MessagesOverOneRegionShareOneMappingOfItAtTheReceiver) {
  Server server("one-mapping");
  EventRecorder events;
  auto client = server.client(events);
  auto region = SharedRegion::create(mebibyte);
  for (int i = 0; i < 40; ++i) {
    static_cast<char*>(region.address())[0] = 'r';
    auto reply = client.sendWithReplySync(mapRequest(sharedMemory(region.address(), mebibyte), true));
    ASSERT_EQ(reply.getInt64("value"), 1);
    ASSERT_EQ(static_cast<char*>(region.address())[0], 'w') << "the receiver's writes land in our pages";
  }
  // Ours, and the receiver's one mapping that all forty held messages view.
  EXPECT_EQ(mappingsOf(inodeOf(region.memfd())), 2u);
  ASSERT_TRUE(events.finish(client));
}

#if defined(QUARN_TEST_ADDRESS_SANITIZER) || defined(QUARN_TEST_THREAD_SANITIZER)
constexpr std::size_t largeMessages = 20'000;  // the sanitizers make each one several times dearer
#else
constexpr std::size_t largeMessages = 100'000;
#endif

TEST(Limits, AHundredThousandLargeMessagesLeaveMappingsAndDescriptorsFlat) {
  Server server("many-regions");
  EventRecorder events;
  auto client = server.client(events);
  // More regions than a connection names at a time, so that numbers are
  // forgotten and given out again all along.
  std::vector<SharedRegion> regions;
  for (std::size_t i = 0; i < detail::maxNamedRegions + 8; ++i) regions.push_back(SharedRegion::create(mebibyte));
  std::mutex mutex;
  std::condition_variable answered;
  std::size_t inFlight = 0, failures = 0;
  auto run = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      {
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return inFlight < 64; });
        ++inFlight;
      }
      // Each region first, then mostly the same few, as a volume's buffers
      // are, and now and then any.
      const bool any = i < regions.size() || i % 97 == 0;
      const auto& region = regions[any ? i % regions.size() : i % 4];
      client.sendWithReply(mapRequest(sharedMemory(region.address(), mebibyte)), [&](const Object& reply) {
        std::lock_guard lock(mutex);
        failures += reply.getInt64("value") != 1;
        --inFlight;
        answered.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return inFlight == 0; });
  };
  run(0, 2000);
  const auto mappings = memfdMappings();
  const auto descriptors = memfdDescriptors();
  run(2000, largeMessages);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(memfdMappings(), mappings);
  EXPECT_EQ(memfdDescriptors(), descriptors);
  EXPECT_LE(mappings, regions.size() + detail::maxNamedRegions);
  ASSERT_TRUE(events.finish(client));
}

TEST(Limits, AFreedRegionIsDroppedByThePeerThatHeldIt) {
  Server server("freed-region");
  EventRecorder events;
  auto client = server.client(events);
  auto region = SharedRegion::create(mebibyte);
  const auto inode = inodeOf(region.memfd());
  ASSERT_EQ(client.sendWithReplySync(mapRequest(sharedMemory(region.address(), mebibyte))).getInt64("value"), 1);
  EXPECT_EQ(mappingsOf(inode), 2u);
  region = SharedRegion();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mappingsOf(inode) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(mappingsOf(inode), 0u) << "the receiver still maps a region its sender freed";
  ASSERT_TRUE(echoes(client, 1));
  ASSERT_TRUE(events.finish(client));
}

// Frames of a peer that names regions by hand: what it sends, and whether
// the server should go on serving it.
TEST(Limits, APeerThatLiesAboutRegionNumbersLosesOnlyItsOwnConnection) {
  Server server("region-numbers");
  EventRecorder events;
  auto good = server.client(events);
  std::vector<SharedRegion> regions;
  for (std::size_t i = 0; i <= detail::maxNamedRegions; ++i) regions.push_back(SharedRegion::create(4096));
  auto shared = [&](std::size_t i) { return sharedMemory(regions[i].address(), 4096); };
  struct Frame {
    std::string bytes;
    int descriptor = -1;
  };
  auto frame = [](detail::SentRegions& sent, const Object& body, std::uint64_t id = 0) {
    sent.beginFrame();
    auto encoded = wire::encodeFrame(wire::FrameKind::message, id, body, &sent);
    Frame result;
    for (auto& piece : encoded->iovecs()) result.bytes.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    if (!encoded->descriptors().empty()) result.descriptor = encoded->descriptors()[0];
    return std::pair{result, std::move(*encoded)};  // the frame keeps the descriptor open
  };
  struct Case {
    const char* what;
    bool served;
    std::function<std::vector<std::pair<Frame, wire::EncodedFrame>>()> frames;
  };
  const std::vector<Case> cases = {
      {"names a region, then refers to it by number", true,
       [&] {
         detail::SentRegions sent;
         std::vector<std::pair<Frame, wire::EncodedFrame>> frames;
         frames.push_back(frame(sent, mapRequest(shared(0))));
         frames.push_back(frame(sent, mapRequest(shared(0)), 7));
         return frames;
       }},
      {"refers to a number it never named", false,
       [&] {
         detail::SentRegions sent;
         frame(sent, mapRequest(shared(0)));  // never sent
         std::vector<std::pair<Frame, wire::EncodedFrame>> frames;
         frames.push_back(frame(sent, mapRequest(shared(0)), 7));
         return frames;
       }},
      {"names one number twice", false,
       [&] {
         detail::SentRegions first, second;
         std::vector<std::pair<Frame, wire::EncodedFrame>> frames;
         frames.push_back(frame(first, mapRequest(shared(0))));
         frames.push_back(frame(second, mapRequest(shared(1)), 7));
         return frames;
       }},
      {"names more regions than the bound, forgetting none", false,
       [&] {
         detail::SentRegions sent;
         std::vector<std::pair<Frame, wire::EncodedFrame>> frames;
         for (std::size_t i = 0; i < regions.size(); ++i) frames.push_back(frame(sent, mapRequest(shared(i))));
         return frames;
       }},
      {"forgets a number it never named", false,
       [&] {
         std::vector<std::pair<Frame, wire::EncodedFrame>> frames;
         auto forget = wire::encodeForgetFrame({3});
         Frame bytes;
         for (auto& piece : forget.iovecs()) bytes.bytes.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
         frames.emplace_back(bytes, std::move(forget));
         return frames;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient peer(server.name(), true);
    ASSERT_TRUE(peer.connected());
    for (auto& [bytes, encoded] : c.frames())
      ASSERT_TRUE(peer.writeWith(bytes.bytes, bytes.descriptor, bytes.descriptor < 0 ? 0 : 1));
    // Served: an answer comes. Dropped: the stream ends.
    pollfd readable{peer.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 60'000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(peer.fd(), &byte, 1, 0) == 1, c.served);
    EXPECT_TRUE(echoes(good, 1)) << "another connection is still served";
  }
  ASSERT_TRUE(events.finish(good));
}

}  // namespace
}  // namespace quarn::xpc
