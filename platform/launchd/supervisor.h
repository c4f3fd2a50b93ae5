#pragma once
// The supervisor of quarn-launchd, which plays launchd for the system root.
//
// At start it loads every installed job (platform/launchd/job.h) and binds a
// listening socket for each of the job's Mach services under var/run/quarn.
// A job does not run until a client connects to one of its services: then the
// supervisor starts its program with all of the job's listening sockets
// (socket activation, platform/xpc/service_launcher.h:
// QUARN_XPC_LISTENER_FDS=name=3,name=4...) and stops watching them; the job
// accepts the waiting connection and every later one. When the job ends, the
// supervisor watches its sockets again, and the next connection (or one that
// is already waiting) starts it again. A job that ends within its throttle
// interval of its start is started again no sooner than that interval after
// the start, so a crashing job cannot spin; a job that cannot be started at
// all has its waiting connections closed, so their clients fail instead of
// waiting. Jobs get the supervisor's environment (plus their own variables),
// standard input and output on /dev/null, its standard error, and "/" as their
// working folder.
//
// Requests to load a new or replaced job arrive on the control socket
// (platform/launchd/supervisor_control.h). SIGTERM or SIGINT stops the
// supervisor: each running job gets SIGTERM, then SIGKILL after its exit
// timeout; the sockets are removed, and the supervisor returns 0.
//
// Everything it does is logged (subsystem "kx.quarn.launchd", category
// "supervisor") and echoed to standard error.

namespace quarn::launchd {

struct SupervisorOptions {
  // Write "ready\n" to standard output once every service is bound.
  bool notifyReady = false;
};

// Serves until SIGTERM or SIGINT and returns the exit status. Throws
// LaunchdError when it cannot start (another supervisor serves this root, the
// control socket cannot be bound).
int runSupervisor(const SupervisorOptions& options);

}  // namespace quarn::launchd
