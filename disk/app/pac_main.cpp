// tamberdisk-pac: evaluates one proxy auto-configuration script. Standard
// input holds the URL on its first line and the script (UTF-8) after it;
// standard output gets FindProxyForURL's answer. Before the script is looked
// at, the process limits itself: 1 second of processor time, 256 MiB of
// address space, no new privileges, and a system-call filter that allows only
// reading standard input, writing standard output, memory management and
// leaving. A script can compute, nothing more.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <duktape.h>

namespace {

constexpr std::size_t kMaxInput = (1 << 20) + 4096;

// Helpers that PAC scripts expect. Name lookups do no I/O: a name resolves
// only when it is written as an IPv4 address.
constexpr const char* kPacHelpers = R"JS(
function isPlainHostName(host) { return host.indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function localHostOrDomainIs(host, hostdom) {
  return host == hostdom || hostdom.lastIndexOf(host + '.', 0) == 0;
}
function __isIPv4(text) {
  var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
  if (!m) return false;
  for (var i = 1; i <= 4; i++) if (parseInt(m[i], 10) > 255) return false;
  return true;
}
function dnsResolve(host) { return __isIPv4(host) ? host : null; }
function isResolvable(host) { return __isIPv4(host); }
function myIpAddress() { return '127.0.0.1'; }
function __toNumber(ip) {
  var p = ip.split('.');
  return ((parseInt(p[0], 10) * 256 + parseInt(p[1], 10)) * 256 + parseInt(p[2], 10)) * 256 + parseInt(p[3], 10);
}
function isInNet(host, pattern, mask) {
  var ip = dnsResolve(host);
  if (!ip || !__isIPv4(pattern) || !__isIPv4(mask)) return false;
  var m = __toNumber(mask);
  return (__toNumber(ip) & m) >>> 0 == (__toNumber(pattern) & m) >>> 0;
}
function dnsDomainLevels(host) { return host.split('.').length - 1; }
function shExpMatch(str, shexp) {
  var re = '^' + shexp.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.') + '$';
  return new RegExp(re).test(str);
}
function weekdayRange() { return true; }
function dateRange() { return true; }
function timeRange() { return true; }
)JS";

// Allow-list of system calls, checked against the architecture first.
bool installFilter() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#define QUARN_ALLOW(name) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_##name, 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)
      QUARN_ALLOW(read),  QUARN_ALLOW(write),   QUARN_ALLOW(brk),          QUARN_ALLOW(mmap),
      QUARN_ALLOW(munmap), QUARN_ALLOW(mremap), QUARN_ALLOW(madvise),      QUARN_ALLOW(mprotect),
      QUARN_ALLOW(exit),  QUARN_ALLOW(exit_group), QUARN_ALLOW(rt_sigreturn), QUARN_ALLOW(futex),
      QUARN_ALLOW(clock_gettime), QUARN_ALLOW(gettimeofday), QUARN_ALLOW(fstat), QUARN_ALLOW(newfstatat),
#undef QUARN_ALLOW
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

bool limitResources() {
  rlimit cpu{1, 2};
  rlimit memory{256u << 20, 256u << 20};
  rlimit files{3, 3};
  return ::setrlimit(RLIMIT_CPU, &cpu) == 0 && ::setrlimit(RLIMIT_AS, &memory) == 0 &&
         ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

std::string hostOf(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return "";
  std::string rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

int main() {
  // Every descriptor above standard error goes before anything is read.
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  if (!limitResources()) return 3;
  // Prepare what the evaluation needs while files may still be opened
  // (the allocator and the interpreter's heap), then close the door.
  duk_context* context = duk_create_heap_default();
  if (!context) return 3;
  if (!installFilter()) return 3;

  std::string input;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0) ::_exit(4);
    if (got == 0) break;
    input.append(buffer, static_cast<std::size_t>(got));
    if (input.size() > kMaxInput) ::_exit(4);
  }
  auto newline = input.find('\n');
  if (newline == std::string::npos) ::_exit(4);
  const std::string url = input.substr(0, newline);
  const std::string script = input.substr(newline + 1);

  if (duk_peval_string(context, kPacHelpers) != 0) ::_exit(5);
  duk_pop(context);
  duk_push_lstring(context, script.data(), script.size());
  if (duk_peval(context) != 0) ::_exit(5);
  duk_pop(context);
  if (!duk_get_global_string(context, "FindProxyForURL") || !duk_is_function(context, -1)) ::_exit(5);
  duk_push_lstring(context, url.data(), url.size());
  const std::string host = hostOf(url);
  duk_push_lstring(context, host.data(), host.size());
  if (duk_pcall(context, 2) != 0) ::_exit(5);
  if (!duk_is_string(context, -1)) ::_exit(5);
  std::size_t length = 0;
  const char* answer = duk_get_lstring(context, -1, &length);
  std::size_t written = 0;
  while (written < length) {
    ssize_t n = ::write(STDOUT_FILENO, answer + written, length - written);
    if (n <= 0) ::_exit(6);
    written += static_cast<std::size_t>(n);
  }
  // Leave without the interpreter's clean-up or the C library's exit
  // handlers: nothing here needs them.
  ::_exit(0);
}
