/*
 * Runs Google Benchmark programs, if wanted inside a throwaway system root, and supplies the
 * baselines and timing they compare against. RawEcho holds both ends of a socketpair: its
 * constructor starts a peer that answers on one end, roundTrip drives the other, and the
 * destructor's shutdown is what makes the peer stop. WallTimer takes its readings at construction,
 * so it must be created right before the loop it measures. The file loops of the workload programs
 * pass each system call's result to checkOrExit, which ends the whole process on the first
 * failure.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/system/fd_io.h"
#include "platform/system/system_paths.h"

namespace quarn::bench {

int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter* reporter) {
  // Initialize takes the flags it knows out of argv and lowers argc, so whatever is left besides
  // the program name is unrecognized.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  return 0;
}

int runUnderPrivateSystemRoot(int argc, char** argv, const std::function<void(const std::filesystem::path&)>& prepare) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char root[] = "/tmp/quarn-bench-XXXXXX";
  if (::mkdtemp(root) == nullptr) {
    std::perror("bench: cannot create a private system root under /tmp (is it writable?)");
    return 1;
  }
  ::setenv("QUARN_SYSTEM_ROOT", root, 1);
  // The environment variable reaches child processes; this call covers the current one. Both come
  // before `prepare` and the benchmarks, which may already look up paths.
  system::setSystemRootForTesting(std::filesystem::path(root));
  if (prepare) prepare(root);
  const int status = runBenchmarks(argc, argv);
  // With an error code, remove_all reports a failed cleanup without throwing, and the benchmarks'
  // status is still returned.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}

namespace {

bool sendFully(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    // A stream socket may accept fewer bytes than offered, so the loop continues with the rest.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a fatal SIGPIPE.
    const ssize_t put = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// The peer's whole life: it ends when a full request can no longer be read, normally because the
// client end was shut down.
void answerUntilClosed(int fd, std::size_t requestSize, std::size_t replySize) {
  std::vector<char> request(requestSize), reply(replySize);
  while (system::readExactly(fd, request.data(), requestSize) && sendFully(fd, reply.data(), replySize)) {
  }
}

}  // namespace

RawEcho::RawEcho(std::size_t requestSize, std::size_t replySize, Peer peer)
    : requestSize_(requestSize), replySize_(replySize), request_(requestSize, 'r'), reply_(replySize) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error(std::string("socketpair for the raw baseline failed: ") + std::strerror(errno));
  client_ = pair[0];
  server_ = pair[1];
  if (peer == Peer::thread) {
    // Both ends stay open in this process, and the destructor closes server_ after joining the
    // thread.
    thread_ = std::thread([this] { answerUntilClosed(server_, requestSize_, replySize_); });
    return;
  }
  child_ = ::fork();
  // The child gives up its copy of the client end. Otherwise it would hold the connection open
  // itself and never see the end of input if the parent died. It leaves through _exit, which skips
  // the exit handlers inherited from the parent.
  if (child_ == 0) {
    ::close(client_);
    answerUntilClosed(server_, requestSize_, replySize_);
    ::_exit(0);
  }
  ::close(server_);
  // Marks the end as closed, so the destructor does not close a number that may since belong to
  // another file.
  server_ = -1;
  // A constructor that throws gets no destructor call, so the client end has to be closed here.
  if (child_ < 0) {
    ::close(client_);
    throw std::runtime_error(std::string("fork for the raw baseline failed: ") + std::strerror(errno));
  }
}

// The shutdown must come before the join or waitpid: the peer is blocked reading, and only the end
// of the connection lets it finish.
RawEcho::~RawEcho() {
  ::shutdown(client_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (child_ > 0) ::waitpid(child_, nullptr, 0);
  ::close(client_);
  if (server_ >= 0) ::close(server_);
}

bool RawEcho::roundTrip() {
  return sendFully(client_, request_.data(), requestSize_) && system::readExactly(client_, reply_.data(), replySize_);
}

Copy::Copy(std::size_t bytes) : from_(bytes, 'a'), to_(bytes) {}

void Copy::once() {
  std::memcpy(to_.data(), from_.data(), to_.size());
  // Nothing reads the copied bytes, so without these two barriers the compiler could drop the
  // memcpy.
  benchmark::DoNotOptimize(to_.data());
  benchmark::ClobberMemory();
}

void copyLoop(benchmark::State& state, std::size_t bytes) {
  Copy copy(bytes);
  for (auto _ : state) copy.once();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

namespace {
// Counts for the whole process, so a RawEcho peer running as a thread is included while a running
// child process is not.
long voluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}
}  // namespace

WallTimer::WallTimer() : start_(std::chrono::steady_clock::now()), switches_(voluntarySwitches()) {}

double WallTimer::seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

long WallTimer::switches() const { return voluntarySwitches() - switches_; }

// Call it after the loop, when the iteration count is final: 2000 switches over 1000 iterations
// are reported as 2.
double WallTimer::perIteration(benchmark::State& state) const {
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["switches"] = static_cast<double>(switches()) / iterations;
  return seconds() / iterations;
}

WorkloadArguments workloadArguments(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <measured folder> <baseline folder> [<scale>]\n", argv[0]);
    std::exit(64);
  }
  // atoi yields 0 for text that is no number, and max lifts that, like a negative scale, to 1, so
  // dividing by the scale is always possible.
  return {argv[1], argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 1};
}

// perror reads errno, so `ok` has to come straight from the call that may have failed.
void checkOrExit(bool ok, const char* what, const std::string& path) {
  if (!ok) {
    std::perror((std::string(what) + " " + path).c_str());
    std::_Exit(1);
  }
}

namespace {
std::string fileName(const std::string& folder, char kind, int i) { return folder + "/" + kind + std::to_string(i); }
}  // namespace

void makeFiles(const std::string& folder, int first, int count, std::atomic<long>* made) {
  for (int i = first; i < first + count; ++i) {
    const std::string path = fileName(folder, 's', i);
    // Without O_EXCL, a file that already exists is accepted and counted too.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    checkOrExit(fd >= 0, "create", path);
    ::close(fd);
    // Relaxed order is enough for a plain tally that publishes no other data.
    if (made) made->fetch_add(1, std::memory_order_relaxed);
  }
}

void statFiles(const std::string& folder, int first, int count) {
  struct stat st {};
  for (int i = first; i < first + count; ++i) {
    const std::string path = fileName(folder, 's', i);
    checkOrExit(::stat(path.c_str(), &st) == 0, "stat", path);
  }
}

void createUnlink(const std::string& folder, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    const std::string path = fileName(folder, 'c', i);
    // O_EXCL makes a leftover file an error, so each round really creates one.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    checkOrExit(fd >= 0, "create", path);
    ::close(fd);
    checkOrExit(::unlink(path.c_str()) == 0, "unlink", path);
  }
}

}  // namespace quarn::bench
