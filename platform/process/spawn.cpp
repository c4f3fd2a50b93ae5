#include "platform/process/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/process/process.h"

namespace quarn::process::detail {
namespace {

enum class ChildStep : int { dup, close, processGroup, chdir, exec };

const char* nameOf(ChildStep step) {
  switch (step) {
    case ChildStep::dup: return "placing a descriptor in the child";
    case ChildStep::close: return "closing the child's other descriptors";
    case ChildStep::processGroup: return "starting a process group";
    case ChildStep::chdir: return "changing to the working directory";
    case ChildStep::exec: return "execve";
  }
  return "starting the child";
}

struct ChildFailure {
  int error;
  ChildStep step;
};

// The kernel's sigaction record: the child sets dispositions with the raw
// system call, because it runs on a copy of a multi-threaded parent and may
// only make system calls (no library state, no interposed functions).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr unsigned long kernelSignalSetSize = sizeof(std::uint64_t);
constexpr int highestSignal = 64;

bool isTarget(const SpawnPlan& plan, int fd) {
  for (const auto& [source, target] : plan.moves)
    if (target == fd) return true;
  return false;
}

[[noreturn]] void childFails(int reportFd, ChildStep step) {
  ChildFailure failure{errno, step};
  ::syscall(SYS_write, reportFd, &failure, sizeof failure);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// In the child, all signals blocked (the parent blocked them around clone3).
[[noreturn]] void runChild(const SpawnPlan& plan, int reportFd) {
  const KernelSigaction byDefault{SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal <= highestSignal; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, signal, &byDefault, nullptr, kernelSignalSetSize);
  }
  for (const auto& [source, target] : plan.moves)
    if (::syscall(SYS_dup3, source, target, 0) < 0) childFails(reportFd, ChildStep::dup);
  for (int fd = 3; fd < plan.firstFree; ++fd)
    if (!isTarget(plan, fd)) ::syscall(SYS_close, fd);  // EBADF: it was not open
  // Closed at exec, so the report pipe stays open until then.
  if (::syscall(SYS_close_range, plan.firstFree, ~0U, CLOSE_RANGE_CLOEXEC) != 0) childFails(reportFd, ChildStep::close);
  if (plan.newProcessGroup && ::syscall(SYS_setpgid, 0, 0) != 0) childFails(reportFd, ChildStep::processGroup);
  if (plan.workingDirectory && ::syscall(SYS_chdir, plan.workingDirectory) != 0) childFails(reportFd, ChildStep::chdir);
  const std::uint64_t noSignals = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, kernelSignalSetSize);
  ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
  childFails(reportFd, ChildStep::exec);
}

// The pidfd's information record (linux/pidfd.h of 6.15; Debian 12's kernel
// headers predate it). The kernel keeps `exitCode`, a wait status, after it
// reaped the process.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupId;
  std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::int32_t exitCode;
};
static_assert(sizeof(PidfdInfo) == 64, "the first version of the kernel's record");
constexpr std::uint64_t pidfdInfoExit = 1u << 3;
constexpr unsigned long pidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

[[noreturn]] void throwLaunch(int error, const std::string& description, const std::string& step) {
  throw LaunchError(error, description + ": " + step);
}

}  // namespace

std::optional<Termination> reap(pid_t pid, int pidfd) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    if (info.si_code == CLD_EXITED) return Termination{Termination::Reason::exit, info.si_status};
    return Termination{Termination::Reason::uncaughtSignal, info.si_status};
  }
  // Already reaped by the kernel: the pidfd keeps the wait status.
  PidfdInfo exited{};
  exited.mask = pidfdInfoExit;
  if (::ioctl(pidfd, pidfdGetInfo, &exited) != 0 || (exited.mask & pidfdInfoExit) == 0) return std::nullopt;
  if (WIFEXITED(exited.exitCode)) return Termination{Termination::Reason::exit, WEXITSTATUS(exited.exitCode)};
  return Termination{Termination::Reason::uncaughtSignal, WTERMSIG(exited.exitCode)};
}

Spawned spawn(const SpawnPlan& plan, const std::string& description) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throwLaunch(errno, description, "creating the report pipe");
  // Above every target, so that no move in the child overwrites it.
  const int reportWrite = ::fcntl(report[1], F_DUPFD_CLOEXEC, plan.firstFree);
  const int duplicateError = errno;
  ::close(report[1]);
  if (reportWrite < 0) {
    ::close(report[0]);
    throwLaunch(duplicateError, description, "duplicating the report pipe");
  }

  // No handler of ours may run in the child before its dispositions are reset.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  int pidfd = -1;
  clone_args arguments{};
  arguments.flags = CLONE_PIDFD;
  arguments.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
  arguments.exit_signal = SIGCHLD;
  const long pid = ::syscall(SYS_clone3, &arguments, sizeof arguments);
  if (pid == 0) runChild(plan, reportWrite);
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(reportWrite);
  if (pid < 0) {
    ::close(report[0]);
    throwLaunch(cloneError, description, "clone3");
  }

  // End of file: the exec succeeded (the pipe closed with it).
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    reap(static_cast<pid_t>(pid), pidfd);
    ::close(pidfd);
    throwLaunch(failure.error, description, nameOf(failure.step));
  }
  return {static_cast<pid_t>(pid), pidfd};
}

}  // namespace quarn::process::detail
