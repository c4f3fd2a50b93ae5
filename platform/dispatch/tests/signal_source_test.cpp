// Signal sources: in-process overlapping watches, and a real interrupt sent
// to a child process whose main loop serves a source.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch/signal_source.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/runtime/reactor.h"
#include "tests/support/build_tree.h"
#include "tests/support/sanitizers.h"

using namespace quarn;

namespace {

std::atomic<int> ownHandlerRuns{0};
extern "C" void countOwnHandler(int) { ++ownHandlerRuns; }

struct sigaction handlerAction(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return action;
}

// Sends the signal to the process and waits until each counter got there.
void raiseAndWait(std::initializer_list<std::pair<std::atomic<int>*, int>> expected) {
  ::kill(::getpid(), SIGUSR1);
  for (auto [counter, value] : expected) {
    while (counter->load() < value) std::this_thread::yield();
  }
}

// Long enough for a loaded sanitizer build; a child silent for this long
// hangs, and the test fails instead of waiting for ctest's limit.
constexpr int kChildSilenceLimitMilliseconds = 30'000;

// Appends the child's output to `seen` until `enough` holds or the child
// closes its end. False when the child stayed silent past the limit.
template <class Enough>
bool readChildOutput(int fd, std::string& seen, Enough enough) {
  char buffer[256];
  while (!enough(seen)) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, kChildSilenceLimitMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

TEST(SignalSource, OverlappingWatchesRestoreTheProgramsDispositionWhenTheLastEnds) {
  auto queue = dispatch::Queue::serial("quarn.test.signals");
  auto before = dispatch::setSignalDisposition(SIGUSR1, handlerAction(countOwnHandler));
  std::atomic<int> firstSeen{0};
  std::atomic<int> secondSeen{0};
  auto first = dispatch::SignalSource::make(SIGUSR1, queue);
  auto second = dispatch::SignalSource::make(SIGUSR1, queue);
  first->setEventHandler([&] { firstSeen += static_cast<int>(first->data()); });
  second->setEventHandler([&] { secondSeen += static_cast<int>(second->data()); });
  first->activate();
  second->activate();

  raiseAndWait({{&firstSeen, 1}, {&secondSeen, 1}});
  raiseAndWait({{&firstSeen, 2}, {&secondSeen, 2}});
  // Set while watched: only recorded, the watch goes on.
  auto recorded = dispatch::ignoreSignal(SIGUSR1);
  EXPECT_EQ(recorded.sa_handler, countOwnHandler);
  dispatch::setSignalDisposition(SIGUSR1, recorded);

  first->cancel();  // the earlier watch ends first
  raiseAndWait({{&secondSeen, 3}});
  queue.sync([] {});
  EXPECT_EQ(firstSeen.load(), 2);
  second->cancel();
  EXPECT_EQ(ownHandlerRuns.load(), 0);

  struct sigaction now {};
  sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, countOwnHandler);
  ::kill(::getpid(), SIGUSR1);
  while (ownHandlerRuns.load() == 0) std::this_thread::yield();
  dispatch::setSignalDisposition(SIGUSR1, before);
}

// Signals that arrive while the reactor is busy pile up in the self-pipe and
// are read in one go: the one delivery that follows stands for each of them.
TEST(SignalSource, DataCountsEverySignalThatOneDeliveryStandsFor) {
  auto queue = dispatch::Queue::serial("quarn.test.signals.count");
  std::atomic<int> deliveries{0};
  std::atomic<std::uint64_t> counted{0};
  auto source = dispatch::SignalSource::make(SIGUSR2, queue);
  source->setEventHandler([&] {
    counted += source->data();
    ++deliveries;
  });
  source->activate();

  // Holds the reactor thread in a callback of its own until released.
  int busy[2];
  ASSERT_EQ(::pipe2(busy, O_CLOEXEC), 0);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto token = runtime::Reactor::shared().watch(busy[0], EPOLLIN, [&entered, released](std::uint32_t) {
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(::write(busy[1], "x", 1), 1);
  entered.get_future().wait();
  for (int i = 0; i < 3; ++i) ::raise(SIGUSR2);  // each handled before raise() returns
  release.set_value();

  for (int i = 0; i < 3000 && deliveries.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  queue.sync([] {});
  EXPECT_EQ(counted.load(), 3u);
  EXPECT_EQ(deliveries.load(), 1);
  source->cancel();
  runtime::Reactor::shared().unwatch(token);
  ::close(busy[0]);
  ::close(busy[1]);
}

TEST(SignalSource, RejectsSignalsThatCannotBeWatched) {
  for (int signal : {0, SIGKILL, SIGSTOP, NSIG}) {
    EXPECT_THROW(dispatch::SignalSource::make(signal), std::system_error) << signal;
  }
}

// kill -INT reaches the child's source on its main queue, and the child
// carries on to a normal exit instead of dying of the signal.
TEST(SignalSource, RealInterruptReachesTheMainQueueOfAChild) {
#if defined(QUARN_TEST_THREAD_SANITIZER)
  // The sanitizer's runtime takes a signal that reaches a thread outside a
  // blocking call and runs the program's handler later; now and then, when
  // the signal comes just after "ready", it never runs it at all (the kernel
  // shows the signal taken, the child's handler is never entered), and the
  // child waits for ever. Without the sanitizer the kernel runs the handler.
  GTEST_SKIP() << "ThreadSanitizer may drop a signal that reaches a busy thread";
#endif
  process::LaunchOptions options;
  options.executable = quarn::testing::builtFile(QUARN_TEST_CHILD);
  options.arguments = {"wait-interrupt"};
  options.standardOutput = process::Stdio::pipe();
  auto child = process::Process::launch(std::move(options));
  int output = child->takePipe(process::StandardStream::output);
  auto giveUp = [&](const std::string& seen) {
    child->sendSignal(SIGKILL);
    child->waitBlocking();
    ::close(output);
    FAIL() << "the child hung; it wrote \"" << seen << "\"";
  };
  std::string seen;
  const auto isReady = [](const std::string& text) { return text.find("ready\n") != std::string::npos; };
  if (!readChildOutput(output, seen, isReady)) return giveUp(seen);
  ASSERT_TRUE(isReady(seen)) << "the child ended before it was ready";
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  if (!readChildOutput(output, seen, [](const std::string&) { return false; })) return giveUp(seen);
  ::close(output);
  EXPECT_EQ(seen, "ready\ninterrupted\n");
  EXPECT_EQ(child->waitBlocking(), (process::Termination{process::Termination::Reason::exit, 0}));
}
