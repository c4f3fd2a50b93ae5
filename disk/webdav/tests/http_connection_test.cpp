// The HTTP engine against Apache httpd with mod_dav on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "disk/webdav/socket_linger.h"
#include "disk/webdav/tests/http_exchange.h"
#include "disk/webdav/xml_dom_parser.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/hex.h"
#include "tests/support/apache_server.h"
#include "tests/support/loopback_process.h"
#include "tests/support/tinyproxy_server.h"

namespace quarn::disk {
namespace {

using testing::HttpExchange;
using quarn::testing::ApacheOptions;
using quarn::testing::ApacheServer;

ApacheOptions options(ApacheOptions::Auth auth = ApacheOptions::Auth::none, bool https = false) {
  ApacheOptions result;
  result.auth = auth;
  result.https = https;
  return result;
}

std::shared_ptr<VQHttpConnectInfo> infoWithUser(const std::string& password = "wonder land") {
  auto info = std::make_shared<VQHttpConnectInfo>();
  info->update([&](HttpConnectSettings& s) {
    s.isUseAuthorization = true;
    s.username = "alice";
    s.password = password;
  });
  return info;
}

struct AuthCase {
  const char* name;
  ApacheOptions::Auth auth;
  const char* scheme;
};

class Authentication : public ::testing::TestWithParam<AuthCase> {};

TEST_P(Authentication, ChallengeThenCredentialsThenSuccessAndASecondChallengeFails) {
  ApacheServer server(options(GetParam().auth));
  auto info = infoWithUser();

  HttpExchange first(info);
  first.credentials = HttpCredentials{"alice", "wonder land", false};
  ASSERT_TRUE(first.run(server.baseURL() + "/dav/secret.txt", "GET"));
  EXPECT_EQ(first.challenges, 1);
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(first.body, "secret\n");
  // The success keeps the learnt scheme: later requests carry credentials
  // from the start (Digest with the server's nonce) and are never sent twice.
  EXPECT_EQ(info->settings().authenticationScheme, GetParam().scheme);
  for (int request = 0; request < 3; ++request) {
    HttpExchange again(info);
    again.credentials = HttpCredentials{"alice", "wonder land", false};
    ASSERT_TRUE(again.run(server.baseURL() + "/dav/secret.txt", request == 1 ? "PROPFIND" : "GET"));
    EXPECT_EQ(again.challenges, 0) << request;
    EXPECT_EQ(again.status(), request == 1 ? 207 : 200) << request;
  }

  // Wrong password: the second 401 of the same connection fails the challenge.
  auto wrong = infoWithUser("not it");
  HttpExchange refused(wrong);
  refused.credentials = HttpCredentials{"alice", "not it", false};
  ASSERT_TRUE(refused.run(server.baseURL() + "/dav/secret.txt", "GET"));
  EXPECT_EQ(refused.challenges, 1);
  EXPECT_TRUE(refused.failedChallenge);
  ASSERT_TRUE(refused.response);
  EXPECT_EQ(refused.status(), 401);
  EXPECT_FALSE(wrong->settings().authenticationScheme);

  // Without authorisation in the settings the first 401 fails at once.
  HttpExchange anonymous(std::make_shared<VQHttpConnectInfo>());
  ASSERT_TRUE(anonymous.run(server.baseURL() + "/dav/secret.txt", "GET"));
  EXPECT_EQ(anonymous.challenges, 0);
  EXPECT_TRUE(anonymous.failedChallenge);
}

TEST_P(Authentication, LearntSchemeSendsCredentialsFromTheStart) {
  ApacheServer server(options(GetParam().auth));
  auto info = infoWithUser();
  HttpExchange first(info);
  first.credentials = HttpCredentials{"alice", "wonder land", false};
  ASSERT_TRUE(first.run(server.baseURL() + "/dav/secret.txt", "GET"));
  ASSERT_EQ(first.status(), 200);

  // A scheme learnt with a nonce the server never gave (as a stale one would
  // be): the next request carries credentials from the start.
  info->learnScheme(*parseChallenge({{"WWW-Authenticate", GetParam().auth == ApacheOptions::Auth::basic
                                                              ? "Basic realm=\"Quarn Test\""
                                                              : "Digest realm=\"Quarn Test\", nonce=\"stale\", qop=\"auth\""}},
                                    false),
                    DigestState{});
  EXPECT_EQ(info->settings().authenticationScheme, GetParam().scheme);
  HttpExchange next(info);
  next.credentials = HttpCredentials{"alice", "wonder land", false};
  ASSERT_TRUE(next.run(server.baseURL() + "/dav/secret.txt", "GET"));
  EXPECT_EQ(next.status(), 200);
  // Basic is accepted at once; a Digest answer to a nonce the server never
  // gave is challenged once more and then succeeds.
  EXPECT_EQ(next.challenges, GetParam().auth == ApacheOptions::Auth::basic ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Schemes, Authentication,
                         ::testing::Values(AuthCase{"Basic", ApacheOptions::Auth::basic, "Basic"},
                                           AuthCase{"Digest", ApacheOptions::Auth::digest, "Digest"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpConnection, HeadersTravelExactlyAndBodiesComeFromMemoryOrFile) {
  ApacheServer server;
  auto info = std::make_shared<VQHttpConnectInfo>();

  HttpExchange propfind(info);
  ASSERT_TRUE(propfind.run(server.baseURL() + "/public/", "PROPFIND",
                           {{"Depth", "1"}, {"X-OV-Empty", ""}, {"X-OV-Device-ID", "30abc"},
                            {"Content-Type", "text/xml; charset=utf-8"}},
                           std::string("<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>")));
  EXPECT_EQ(propfind.status(), 207);
  ASSERT_TRUE(propfind.response);
  EXPECT_EQ(propfind.response->statusString, "HTTP/1.1 207 Multi-Status");
  EXPECT_EQ(propfind.response->field("X-OV-MixedCase"), "MixedValue");
  EXPECT_FALSE(propfind.response->field("x-ov-mixedcase"));
  VQXMLDomParser parser;
  ASSERT_TRUE(parser.parse(propfind.body));
  EXPECT_EQ(parser.rootElement()->findName("response").size(), 2u);

  // A memory body without a Content-Type gets none added.
  HttpExchange bare(info);
  ASSERT_TRUE(bare.run(server.baseURL() + "/public/", "PROPFIND", {{"Depth", "0"}}, std::string("")));
  EXPECT_EQ(bare.status(), 207);

  // A file body is streamed and counted.
  quarn::testing::TemporaryDirectory temp;
  auto file = temp.path() / "upload.bin";
  std::string payload(300 * 1024, 'q');
  std::ofstream(file, std::ios::binary) << payload;
  HttpExchange put(info);
  ASSERT_TRUE(put.run(server.baseURL() + "/public/upload.bin", "PUT", {}, std::nullopt, file));
  EXPECT_EQ(put.status(), 201);
  EXPECT_EQ(put.bytesSentAtResponse, payload.size());
  std::ifstream stored(server.publicRoot() / "upload.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), payload);

  auto log = server.accessLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "PROPFIND /public/ HTTP/1.1||30abc|text/xml; charset=utf-8");
  EXPECT_EQ(log[1], "PROPFIND /public/ HTTP/1.1|-|-|-");
  EXPECT_EQ(log[2], "PUT /public/upload.bin HTTP/1.1|-|-|-");
}

TEST(HttpConnection, FinishedSocketsLingerByTheServersKeepAliveAndAreTakenOver) {
  ApacheServer server(options());
  auto info = std::make_shared<VQHttpConnectInfo>();

  HttpExchange kept(info);
  ASSERT_TRUE(kept.run(server.baseURL() + "/public/hello.txt", "GET"));
  EXPECT_EQ(kept.response->field("Keep-Alive"), "timeout=5, max=100");
  EXPECT_EQ(kept.connection->lastLinger(), 4.0);
  EXPECT_TRUE(kept.connection->isLingering());

  HttpExchange closing(info);
  ASSERT_TRUE(closing.run(server.baseURL() + "/close/hello.txt", "GET"));
  EXPECT_EQ(closing.body, "hello from apache\n");
  EXPECT_FALSE(closing.connection->lastLinger());
  EXPECT_FALSE(closing.connection->isLingering());
  // Opening the second stream took the first one's socket over.
  EXPECT_FALSE(kept.connection->isLingering());
}

TEST(HttpConnection, LingeringSocketIsClosedOnTheMainQueueAfterItsLinger) {
  auto serverOptions = options();
  serverOptions.keepAliveTimeout = 2;  // "timeout=2": linger 1 s
  ApacheServer server(serverOptions);
  auto main = runloop::RunLoop::currentShared();
  main->makeCurrentMain();
  std::shared_ptr<VQHttpConnection> connection;
  std::thread worker([&] {
    HttpExchange exchange(std::make_shared<VQHttpConnectInfo>());
    ASSERT_TRUE(exchange.run(server.baseURL() + "/public/hello.txt", "GET"));
    EXPECT_EQ(exchange.connection->lastLinger(), 1.0);
    connection = exchange.connection;
  });
  worker.join();
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->isLingering());
  std::weak_ptr<VQHttpConnection> weak = connection;
  connection.reset();  // the linger holds the connection by itself
  ASSERT_FALSE(weak.expired());
  auto result = main->runUntil([&] { return weak.expired(); },
                               quarn::time::uptimeClock().now() + std::chrono::seconds(10));
  EXPECT_EQ(result, runloop::RunLoop::RunResult::finished);
  runloop::RunLoop::clearMainForTesting();
}

TEST(HttpConnection, AThreadThatEndsWithoutAMainLoopClosesItsLingeringSocket) {
  // The linger's close waits on the worker's own loop, and the lingering
  // connection holds itself: unless the loop's end runs the close, the two keep
  // each other alive for good (a leak the leak checker reports).
  runloop::RunLoop::clearMainForTesting();
  ApacheServer server(options());
  std::weak_ptr<VQHttpConnection> weak;
  std::weak_ptr<runloop::RunLoop> workerLoop;
  std::thread worker([&] {
    workerLoop = runloop::RunLoop::currentShared();
    HttpExchange exchange(std::make_shared<VQHttpConnectInfo>());
    ASSERT_TRUE(exchange.run(server.baseURL() + "/public/hello.txt", "GET"));
    ASSERT_EQ(exchange.connection->lastLinger(), 4.0);
    ASSERT_TRUE(exchange.connection->isLingering());
    weak = exchange.connection;
  });
  worker.join();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(workerLoop.expired());
}

TEST(SocketLinger, KeepAliveTable) {
  struct Case {
    HeaderFields fields;
    bool closeAtOnce;
    double seconds;
  } cases[] = {
      {{{"Keep-Alive", "timeout=5, max=100"}}, false, 4.0},
      {{{"Keep-Alive", "timeout=1"}}, false, 0.5},
      {{{"Keep-Alive", "timeout=0"}}, false, 0.0},
      {{{"Keep-Alive", "timeout=15, max=0"}}, false, 0.0},
      {{{"Keep-Alive", "timeout=soon"}}, false, 5.0},
      {{{"Keep-Alive", "timeout=301"}}, false, 300.0},  // at most five minutes
      {{{"Keep-Alive", "timeout=99999999999"}}, false, 300.0},
      {{{"Keep-Alive", "timeout=" + std::string(400, '9')}}, false, 300.0},  // past a double's range
      {{{"Keep-Alive", " max = 3 , timeout = 9 "}}, false, 8.0},
      {{}, false, 5.0},
      {{{"keep-alive", "timeout=2"}}, false, 5.0},  // exact name only
      {{{"Connection", "Close"}, {"Keep-Alive", "timeout=5"}}, true, 0.0},
      {{{"Connection", "Keep-Alive"}, {"Keep-Alive", "timeout=3"}}, false, 2.0},
  };
  for (auto& c : cases) {
    auto linger = socketLingerFor(c.fields);
    EXPECT_EQ(linger.closeAtOnce, c.closeAtOnce) << (c.fields.empty() ? "" : c.fields.back().second);
    EXPECT_EQ(linger.seconds, c.seconds) << (c.fields.empty() ? "" : c.fields.back().second);
  }
}

// A peer that accepts and then says nothing.
class SilentServer {
public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("silent server: cannot listen on loopback");
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

// Inactivity is measured on a manual clock, inspected when the test says.
void inspectOnlyWhenTold(HttpExchange& exchange, const quarn::time::Clock& clock, double limit) {
  exchange.limit = limit;
  exchange.connection->setClock(clock);
  exchange.connection->setInspectionInterval(std::chrono::hours(1));
}

TEST(HttpConnection, InactivityFailsAtTheFirstInspectionPastTheLimit) {
  SilentServer silent;
  quarn::time::ManualClock clock;
  HttpExchange exchange(std::make_shared<VQHttpConnectInfo>());
  inspectOnlyWhenTold(exchange, clock, 20);
  ASSERT_TRUE(exchange.start("http://127.0.0.1:" + std::to_string(silent.port()) + "/", "PROPFIND"));

  clock.advance(std::chrono::milliseconds(19900));
  exchange.connection->onInspectTimeout();
  EXPECT_FALSE(exchange.connection->error());
  EXPECT_TRUE(exchange.connection->isOpen());

  clock.advance(std::chrono::milliseconds(100));
  exchange.connection->onInspectTimeout();
  EXPECT_TRUE(exchange.interrupted);
  ASSERT_TRUE(exchange.connection->error());
  EXPECT_EQ(exchange.connection->error()->domain, "HTTPConnection");
  EXPECT_EQ(exchange.connection->error()->code, kHTTPErrorTimeout);
  EXPECT_FALSE(exchange.connection->isOpen());
}

// A small peer of a test on 127.0.0.1: `serve` runs on a thread of its own
// with the listening socket, which is shut down when the peer goes.
class LoopbackPeer {
public:
  explicit LoopbackPeer(std::function<void(int listener)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("test peer: cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] { serve(listener_); });
  }
  ~LoopbackPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A peer that reads a request body only while the test lets it, and hangs
// up when told to; so the upload's byte count grows only when the test wants.
class GatedReader {
public:
  GatedReader() : peer_([this](int listener) { serve(listener); }) {}
  ~GatedReader() { hangUp(); }
  int port() const { return peer_.port(); }
  void open(bool reading) {
    {
      std::lock_guard lock(mutex_);
      reading_ = reading;
    }
    changed_.notify_all();
  }
  void hangUp() {
    {
      std::lock_guard lock(mutex_);
      hangUp_ = true;
    }
    changed_.notify_all();
  }

private:
  void serve(int listener) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1) return;
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return reading_ || hangUp_; });
        if (hangUp_) break;
      }
      pollfd readable{peer, POLLIN, 0};
      if (::poll(&readable, 1, 50) == 1 && ::recv(peer, buffer.data(), buffer.size(), 0) <= 0) break;
    }
    ::close(peer);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool hangUp_ = false;
  LoopbackPeer peer_;  // last: its thread uses the members above
};

TEST(HttpConnection, AnUploadWhoseByteCountGrowsDoesNotTimeOut) {
  GatedReader reader;
  quarn::testing::TemporaryDirectory temp;
  auto file = temp.path() / "large.bin";
  std::ofstream(file, std::ios::binary).close();
  std::filesystem::resize_file(file, 256 * 1024 * 1024);  // sparse: more than a few rounds can send
  quarn::time::ManualClock clock;
  HttpExchange upload(std::make_shared<VQHttpConnectInfo>());
  inspectOnlyWhenTold(upload, clock, 10);
  ASSERT_TRUE(upload.start("http://127.0.0.1:" + std::to_string(reader.port()) + "/large.bin", "PUT", {},
                           std::nullopt, file));
  auto sent = [&] { return upload.connection->processedRequestBodyBytes().value_or(0); };

  // Each round the body moves on and then more than the limit passes: the
  // growth is activity, so no round times out.
  for (int round = 0; round < 4; ++round) {
    const auto before = sent();
    reader.open(true);
    runloop::RunLoop::current().runUntil([&] { return upload.done || sent() > before; },
                                         quarn::time::uptimeClock().now() + std::chrono::seconds(30));
    reader.open(false);
    ASSERT_FALSE(upload.done) << "round " << round;
    ASSERT_GT(sent(), before) << "round " << round << ": the body did not move within 30 s";
    clock.advance(std::chrono::seconds(15));
    upload.connection->onInspectTimeout();
    ASSERT_FALSE(upload.connection->error()) << "round " << round << ": code " << upload.connection->error()->code;
  }

  // The request ends when the peer hangs up, as a stream error.
  reader.hangUp();
  ASSERT_TRUE(upload.finish());
  ASSERT_TRUE(upload.connection->error());
  EXPECT_EQ(upload.connection->error()->code, kHTTPErrorStream);
}

std::string readRequestHead(int peer) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd readable{peer, POLLIN, 0};
    if (::poll(&readable, 1, 20000) != 1) break;
    auto got = ::read(peer, buffer, sizeof buffer);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

// A server that keeps its first connection alive after a GET, then hangs up
// on it as soon as the next request's head arrives; the second connection
// gets the whole request and answers 201.
LoopbackPeer hangsUpOnTheKeptConnection(std::string& received) {
  return LoopbackPeer([&received](int listener) {
    auto acceptOne = [listener] {
      pollfd ready{listener, POLLIN, 0};
      return ::poll(&ready, 1, 20000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    };
    auto answer = [](int peer, std::string_view text) {
      [[maybe_unused]] auto sent = ::send(peer, text.data(), text.size(), MSG_NOSIGNAL);
    };
    int kept = acceptOne();
    if (kept < 0) return;
    readRequestHead(kept);
    answer(kept, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nKeep-Alive: timeout=30\r\n\r\nok");
    readRequestHead(kept);
    // An orderly hang-up, as a server whose keep-alive ran out: the rest of
    // the request is read and dropped, so no reset overtakes the end.
    ::shutdown(kept, SHUT_WR);
    char drained[4096];
    for (pollfd readable{kept, POLLIN, 0}; ::poll(&readable, 1, 20000) == 1;)
      if (::read(kept, drained, sizeof drained) <= 0) break;
    ::close(kept);
    int fresh = acceptOne();
    if (fresh < 0) return;
    received = readRequestHead(fresh);
    auto length = received.find("Content-Length: ");
    std::size_t wanted = length == std::string::npos ? 0 : std::stoul(received.substr(length + 16));
    std::size_t bodyAt = received.find("\r\n\r\n") + 4;
    char buffer[4096];
    while (received.size() - bodyAt < wanted) {
      pollfd readable{fresh, POLLIN, 0};
      if (::poll(&readable, 1, 20000) != 1) break;
      auto got = ::read(fresh, buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    answer(fresh, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fresh);
  });
}

TEST(HttpConnection, AFileBodyIsSentAgainWhenTheKeptConnectionWasClosedUnderIt) {
  std::string received;
  {
    LoopbackPeer server = hangsUpOnTheKeptConnection(received);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto info = std::make_shared<VQHttpConnectInfo>();
    HttpExchange first(info);
    ASSERT_TRUE(first.run(base + "/hello.txt", "GET"));
    EXPECT_EQ(first.status(), 200);

    quarn::testing::TemporaryDirectory temp;
    auto file = temp.path() / "upload.bin";
    std::string payload(100 * 1024, 'r');
    std::ofstream(file, std::ios::binary) << payload;
    HttpExchange put(info);
    ASSERT_TRUE(put.run(base + "/upload.bin", "PUT", {}, std::nullopt, file));
    if (auto error = put.connection->error()) {
      std::string info;
      for (const auto& [key, value] : error->userInfo) info += key + "=" + value + "; ";
      ADD_FAILURE() << error->domain << " " << error->code << " " << info;
    }
    EXPECT_EQ(put.status(), 201);
  }
  ASSERT_NE(received.find("PUT /upload.bin"), std::string::npos) << received.substr(0, 200);
  EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), std::string(100 * 1024, 'r'));
}

TEST(HttpConnection, ARequestRunsOnTheCallingThreadsLoopWhoseTimersKeepFiring) {
  SilentServer silent;
  std::thread worker([&] {
    auto& loop = runloop::RunLoop::current();
    quarn::time::ManualClock clock;
    HttpExchange exchange(std::make_shared<VQHttpConnectInfo>());
    exchange.limit = 10;
    exchange.connection->setClock(clock);
    exchange.connection->setInspectionInterval(std::chrono::milliseconds(20));
    // The thread's own timer moves the request's clock past its limit at its
    // fifth firing, while the request runs; the request's inspections, on
    // the same loop, then end it. Were the request to hold the thread, no
    // timer would fire and it would never end.
    int ticks = 0;
    auto timer = loop.addTimer(std::chrono::milliseconds(20), std::chrono::milliseconds(20), [&] {
      if (++ticks == 5) clock.advance(std::chrono::seconds(15));
    });
    ASSERT_TRUE(exchange.run("http://127.0.0.1:" + std::to_string(silent.port()) + "/", "GET"));
    loop.cancelTimer(timer);
    ASSERT_TRUE(exchange.connection->error());
    EXPECT_EQ(exchange.connection->error()->code, kHTTPErrorTimeout);
    EXPECT_GE(ticks, 5);
  });
  worker.join();
}

TEST(HttpConnection, SelfSignedCertificateIsRefusedUntilPinnedAndOnlyThatOne) {
  ApacheServer server(options(ApacheOptions::Auth::none, true));
  auto info = std::make_shared<VQHttpConnectInfo>();

  HttpExchange refused(info);
  ASSERT_TRUE(refused.run(server.baseURL() + "/public/hello.txt", "GET"));
  EXPECT_TRUE(refused.interrupted);
  ASSERT_TRUE(refused.connection->error());
  auto error = *refused.connection->error();
  EXPECT_EQ(error.code, kHTTPErrorStream);
  EXPECT_EQ(error.userInfo[kCertificateErrorKey], "ServerSelfCertificate");
  EXPECT_EQ(error.userInfo[kCertificateFingerprintKey], server.certificate()->sha256);

  info->acceptCertificate(error.userInfo[kCertificateFingerprintKey]);
  HttpExchange pinned(info);
  ASSERT_TRUE(pinned.run(server.baseURL() + "/public/hello.txt", "GET"));
  EXPECT_EQ(pinned.status(), 200);
  EXPECT_EQ(pinned.body, "hello from apache\n");

  ApacheServer other(options(ApacheOptions::Auth::none, true));
  HttpExchange stranger(info);
  ASSERT_TRUE(stranger.run(other.baseURL() + "/public/hello.txt", "GET"));
  ASSERT_TRUE(stranger.connection->error());
  EXPECT_EQ(stranger.connection->error()->userInfo.at(kCertificateErrorKey), "ServerSelfCertificate");
  EXPECT_EQ(stranger.connection->error()->userInfo.at(kCertificateFingerprintKey), other.certificate()->sha256);
}

TEST(HttpConnection, ClientIdentitiesAnswerServersThatRequireThem) {
  auto client = quarn::testing::SelfSignedCertificate::generate("quarn disk client");
  auto serverOptions = options(ApacheOptions::Auth::none, true);
  serverOptions.clientCertificateAuthorityPem = client.certificatePem;
  ApacheServer server(serverOptions);
  auto info = std::make_shared<VQHttpConnectInfo>();
  info->acceptCertificate(server.certificate()->sha256);

  HttpExchange without(info);
  ASSERT_TRUE(without.run(server.baseURL() + "/public/hello.txt", "GET"));
  ASSERT_TRUE(without.connection->error());
  EXPECT_EQ(without.connection->error()->code, kHTTPErrorStream);
  EXPECT_EQ(without.connection->error()->userInfo.at(kCertificateErrorKey), "ClientCertificateNone");

  auto stranger = quarn::testing::SelfSignedCertificate::generate("somebody else");
  info->update([&](HttpConnectSettings& s) { s.clientCertificates = http::ClientIdentity{stranger.certificatePem, stranger.privateKeyPem}; });
  HttpExchange refused(info);
  ASSERT_TRUE(refused.run(server.baseURL() + "/public/hello.txt", "GET"));
  ASSERT_TRUE(refused.connection->error());
  EXPECT_EQ(refused.connection->error()->userInfo.at(kCertificateErrorKey), "ClientCertificateInvalid");

  info->update([&](HttpConnectSettings& s) { s.clientCertificates = http::ClientIdentity{client.certificatePem, client.privateKeyPem}; });
  HttpExchange with(info);
  ASSERT_TRUE(with.run(server.baseURL() + "/public/hello.txt", "GET"));
  EXPECT_EQ(with.status(), 200);
  EXPECT_EQ(with.body, "hello from apache\n");
}

// Proxy settings for the proxy at 127.0.0.1:`port`: the HTTPS ones (which
// serve https URLs alone) with `https`, else the HTTP ones (http URLs alone);
// with a `password`, the proxy's challenges are answered as "pat".
std::shared_ptr<VQHttpConnectInfo> proxied(int port, bool https, std::optional<std::string> password) {
  auto info = std::make_shared<VQHttpConnectInfo>();
  info->update([&](HttpConnectSettings& s) {
    s.isUseProxy = true;
    s.isUseProxyHTTPS = https;
    s.proxyHost = "127.0.0.1";
    s.proxyPort = port;
    s.isUseProxyAuthorization = password.has_value();
    s.proxyUsername = "pat";
    s.proxyPassword = password.value_or("");
  });
  return info;
}

// A proxy that asks for a login: the first request answers one challenge and
// learns the scheme, which is not cleared by the server's answer, so the next
// request carries the login from the start; without a login the refusal
// reaches the delegate as a failed challenge. For an https URL the challenge
// is the proxy's refusal of the tunnel.
TEST(HttpConnection, AProxysChallengeIsAnsweredOnceAndItsSchemeIsSentFromThenOn) {
  struct Case {
    const char* scheme;
    bool https;
  };
  for (const Case c : {Case{"http", false}, Case{"https", true}}) {
    SCOPED_TRACE(c.scheme);
    ApacheServer server(options(ApacheOptions::Auth::none, c.https));
    quarn::testing::TinyproxyServer proxy(std::make_pair(std::string("pat"), std::string("proxy-pw")));
    const std::string url = server.baseURL() + "/public/hello.txt";
    const auto settings = [&](std::optional<std::string> password) {
      auto info = proxied(proxy.port(), c.https, std::move(password));
      if (c.https) info->acceptCertificate(server.certificate()->sha256);
      return info;
    };
    auto info = settings("proxy-pw");

    HttpExchange through(info);
    through.credentials = HttpCredentials{"pat", "proxy-pw", true};
    ASSERT_TRUE(through.run(url, "GET"));
    EXPECT_FALSE(through.interrupted);
    EXPECT_EQ(through.challenges, 1);
    EXPECT_EQ(through.status(), 200);
    EXPECT_EQ(through.body, "hello from apache\n");
    EXPECT_EQ(info->settings().proxyAuthenticationScheme, "Basic");

    HttpExchange preemptive(info);
    ASSERT_TRUE(preemptive.run(url, "GET"));
    EXPECT_EQ(preemptive.challenges, 0);
    EXPECT_EQ(preemptive.status(), 200);

    HttpExchange refused(settings(std::nullopt));
    ASSERT_TRUE(refused.run(url, "GET"));
    EXPECT_EQ(refused.challenges, 0);
    EXPECT_TRUE(refused.failedChallenge);
    if (c.https) {
      ASSERT_TRUE(refused.response);
      EXPECT_EQ(refused.status(), 407);
      EXPECT_TRUE(refused.response->fromProxyTunnel);
      EXPECT_TRUE(refused.response->field("Proxy-Authenticate"));
      EXPECT_TRUE(refused.body.empty());
    }
  }
}

TEST(HttpConnection, AWrongProxyLoginFailsAfterOneChallengeAndHttpsProxyKeysLeaveHttpURLsAlone) {
  ApacheServer server;
  quarn::testing::TinyproxyServer proxy(std::make_pair(std::string("pat"), std::string("proxy-pw")));
  HttpExchange wrong(proxied(proxy.port(), false, "nope"));
  wrong.credentials = HttpCredentials{"pat", "nope", true};
  ASSERT_TRUE(wrong.run(server.baseURL() + "/public/hello.txt", "GET"));
  // tinyproxy refuses wrong credentials with a 401 rather than a second 407;
  // either way the connection answered one challenge and then failed.
  EXPECT_EQ(wrong.challenges, 1);
  EXPECT_TRUE(wrong.failedChallenge);

  // HTTPS proxy keys do not apply to an http URL: straight to the server.
  HttpExchange direct(proxied(proxy.port(), true, std::nullopt));
  ASSERT_TRUE(direct.run(server.baseURL() + "/public/hello.txt", "GET"));
  EXPECT_EQ(direct.status(), 200);
}

// A proxy that asks for Digest and lets a tunnel to `target` ("host:port")
// through only for a Digest answer to the tunnel request itself. Instead of
// opening the tunnel it answers 502 to a right answer and 403 to a wrong one.
LoopbackPeer digestTunnelProxy(std::string target) {
  return LoopbackPeer([target](int listener) {
    for (int served = 0; served < 2; ++served) {  // the challenge, then the answer
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 20000) != 1) return;
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head = readRequestHead(client);
      std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                           "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"n0\"\r\n";
      if (head.find("Proxy-Authorization:") != std::string::npos) {
        auto md5 = [](const std::string& text) { return encoding::hex(crypto::md5(text)); };
        std::string expected = md5(md5("pat:proxy:proxy-pw") + ":n0:" + md5("CONNECT:" + target));
        bool right = head.find("uri=\"" + target + "\"") != std::string::npos &&
                     head.find("response=\"" + expected + "\"") != std::string::npos;
        answer = right ? "HTTP/1.1 502 Bad Gateway\r\n" : "HTTP/1.1 403 Forbidden\r\n";
      }
      answer += "Content-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] auto sent = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  });
}

TEST(HttpConnection, ProxyDigestForAnHttpsURLAnswersTheTunnelRequest) {
  const std::string target = "127.0.0.1:" + std::to_string(quarn::testing::freeLoopbackPort());
  LoopbackPeer proxy = digestTunnelProxy(target);
  auto info = proxied(proxy.port(), true, "proxy-pw");
  HttpExchange exchange(info);
  exchange.credentials = HttpCredentials{"pat", "proxy-pw", true};
  ASSERT_TRUE(exchange.run("https://" + target + "/public/hello.txt", "GET"));
  EXPECT_EQ(exchange.challenges, 1);
  EXPECT_EQ(exchange.status(), 502);  // the proxy took the answer
  EXPECT_EQ(info->settings().proxyAuthenticationScheme, "Digest");
}

// Two profiles on one thread: what the first one's connection trusted or
// presented must not serve the second.
struct ReuseCase {
  const char* name;
  bool serverRequiresIdentity;
  bool secondPins;
  bool secondPresentsIdentity;
  const char* secondFailure;  // kCertificateErrorKey of the second request
};

class ConnectionReuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(ConnectionReuse, AFinishedConnectionServesOnlyTheSameTrustAndIdentity) {
  auto client = quarn::testing::SelfSignedCertificate::generate("quarn disk client");
  auto serverOptions = options(ApacheOptions::Auth::none, true);
  if (GetParam().serverRequiresIdentity) serverOptions.clientCertificateAuthorityPem = client.certificatePem;
  ApacheServer server(serverOptions);
  http::ClientIdentity identity{client.certificatePem, client.privateKeyPem};

  auto first = std::make_shared<VQHttpConnectInfo>();
  first->acceptCertificate(server.certificate()->sha256);
  first->update([&](HttpConnectSettings& s) { s.clientCertificates = identity; });
  HttpExchange trusted(first);
  ASSERT_TRUE(trusted.run(server.baseURL() + "/public/hello.txt", "GET"));
  ASSERT_EQ(trusted.status(), 200);
  ASSERT_TRUE(trusted.connection->isLingering());  // its socket waits for the next request

  auto second = std::make_shared<VQHttpConnectInfo>();
  if (GetParam().secondPins) second->acceptCertificate(server.certificate()->sha256);
  if (GetParam().secondPresentsIdentity)
    second->update([&](HttpConnectSettings& s) { s.clientCertificates = identity; });
  HttpExchange other(second);
  ASSERT_TRUE(other.run(server.baseURL() + "/public/hello.txt", "GET"));
  ASSERT_TRUE(other.connection->error()) << "served with status " << other.status();
  EXPECT_EQ(other.connection->error()->userInfo.at(kCertificateErrorKey), GetParam().secondFailure);

  // The same settings again are served as before.
  HttpExchange again(first);
  ASSERT_TRUE(again.run(server.baseURL() + "/public/hello.txt", "GET"));
  EXPECT_EQ(again.status(), 200);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ConnectionReuse,
    ::testing::Values(ReuseCase{"NothingPinned", false, false, true, "ServerSelfCertificate"},
                      ReuseCase{"NoIdentity", true, true, false, "ClientCertificateNone"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpConnection, ADelegateThatThrowsWhileReadingEndsTheRequestAsAStreamError) {
  ApacheServer server;
  struct Throwing : HttpExchange {
    using HttpExchange::HttpExchange;
    void connectionHandleBytes(VQHttpConnection&, const char*, std::size_t) override {
      throw std::runtime_error("disk full");
    }
  } exchange(std::make_shared<VQHttpConnectInfo>());
  ASSERT_TRUE(exchange.run(server.baseURL() + "/public/hello.txt", "GET"));
  EXPECT_TRUE(exchange.interrupted);
  EXPECT_EQ(exchange.connection->error()->code, kHTTPErrorStream);
  ASSERT_TRUE(exchange.connection->getRequestStreamError());
  EXPECT_NE(exchange.connection->getRequestStreamError()->message.find("disk full"), std::string::npos);
}

TEST(HttpConnection, RequestsWithoutARequestOrWithABadURLFailToEstablish) {
  auto info = std::make_shared<VQHttpConnectInfo>();
  auto connection = VQHttpConnection::create(info);
  EXPECT_FALSE(connection->makeRequestWithURL("ftp://example/", "GET"));
  EXPECT_EQ(connection->error()->code, kHTTPErrorCreateRequest);
  HttpExchange exchange(info);
  ASSERT_TRUE(exchange.connection->makeRequestWithURL("http://127.0.0.1:1/", "GET"));
  EXPECT_FALSE(exchange.connection->makeRequestWithURL("http://127.0.0.1:1/", "GET"));  // exists already
  EXPECT_FALSE(exchange.connection->openStreamWithRequestBodyStream(std::filesystem::path("/nonexistent/body")));
  EXPECT_TRUE(exchange.failedToEstablish);
  EXPECT_EQ(exchange.connection->error()->code, kHTTPErrorCreateBodyStream);
}

}  // namespace
}  // namespace quarn::disk
