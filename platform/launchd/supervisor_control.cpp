/*
 * Sends one load request over a new connection to the control socket, waits for the one-line
 * answer, and turns every outcome but "loaded" into a LaunchdError. The label is checked before
 * connecting, and parseLoadRequest applies the same check to a received line, so both ends agree
 * on what a label may be. The timeout starts once the request is sent.
 */
#include "platform/launchd/supervisor_control.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/launchd/job.h"
#include "platform/launchd/launchd_error.h"
#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"
#include "platform/system/unix_socket.h"

namespace quarn::launchd {
namespace {

[[noreturn]] void failed(std::string_view call) {
  throw LaunchdError(fmt::format("asking quarn-launchd to load a job: {}: {}", call, std::strerror(errno)));
}

}  // namespace

std::optional<std::string> parseLoadRequest(std::string_view line) {
  constexpr std::string_view verb = "load ";
  // substr clips at the end of the line, so a line shorter than the five characters of "load "
  // compares unequal instead of throwing.
  if (line.substr(0, verb.size()) != verb) return std::nullopt;
  auto label = line.substr(verb.size());
  if (!isValidLabel(label)) return std::nullopt;
  return std::string(label);
}

void requestJobLoad(const std::string& label, std::chrono::milliseconds timeout) {
  if (!isValidLabel(label)) throw LaunchdError(fmt::format("\"{}\" is no valid label", label));
  auto path = system::systemPath(system::SystemPath::launchdControlSocket).string();
  auto fd = system::connectUnixSocket(path);
  if (!fd) failed(fmt::format("connect {}", path));
  auto request = fmt::format("load {}\n", label);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    failed("send");

  std::string answer;
  // Fixed once, with each pass waiting for what is left of it, so interrupted calls or an answer
  // that trickles in cannot stretch the wait. Less than a millisecond left counts as zero and ends
  // it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (answer.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watch{fd.get(), POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&watch, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) failed("poll");
    if (ready == 0) throw LaunchdError(fmt::format("quarn-launchd did not answer the load of {} in time", label));
    char buffer[maxControlLineLength];
    auto got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed("recv");
    if (got == 0) throw LaunchdError(fmt::format("quarn-launchd closed the connection before answering the load of {}", label));
    answer.append(buffer, static_cast<std::size_t>(got));
    if (answer.size() > maxControlLineLength) throw LaunchdError("quarn-launchd answered with an overlong line");
  }
  // Cuts the line feed and whatever followed it, because the comparisons below are exact: "failed
  // not permitted\n" yields the reason "not permitted".
  answer.resize(answer.find('\n'));
  if (answer == "loaded") return;
  constexpr std::string_view failure = "failed ";
  if (answer.rfind(failure, 0) == 0)
    throw LaunchdError(fmt::format("quarn-launchd could not load {}: {}", label, answer.substr(failure.size())));
  throw LaunchdError(fmt::format("quarn-launchd answered the load of {} with \"{}\"", label, answer));
}

}  // namespace quarn::launchd
