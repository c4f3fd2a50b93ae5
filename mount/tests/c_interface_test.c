/* The C interface of libQNMount as a C program sees it: handle kinds and
 * reference counts, errno and the standard-error lines of the failure table,
 * blocked calls woken by interrupt and close, thread cancellation, and the
 * device transport over a stand-in device (a SEQPACKET socket pair).
 *
 * Usage: qnmount_c_interface_test <group>; each group is one ctest test. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "mount/QNMount.h"

static int failures = 0;

#define CHECK(condition)                                                         \
  do {                                                                           \
    if (!(condition)) {                                                          \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

/* ---- standard-error capture ---- */

static int savedStderr = -1;
static int captureFd = -1;

static void beginCapture(void) {
  fflush(stderr);
  captureFd = memfd_create("stderr-capture", MFD_CLOEXEC);
  savedStderr = dup(STDERR_FILENO);
  dup2(captureFd, STDERR_FILENO);
}

/* The captured text (static buffer). */
static const char *endCapture(void) {
  static char text[4096];
  fflush(stderr);
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  ssize_t got = pread(captureFd, text, sizeof text - 1, 0);
  close(captureFd);
  text[got > 0 ? got : 0] = '\0';
  return text;
}

/* ---- a stand-in device ---- */

struct Device {
  int library; /* handed to the channel */
  int peer;    /* the "kernel" side */
};

static struct Device makeDevice(void) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    perror("socketpair");
    exit(2);
  }
  struct Device device = {fds[0], fds[1]};
  return device;
}

/* A FUSE request of `length` bytes (at least a header), filled with `fill`. */
static void sendRequest(int peer, size_t length, unsigned char fill) {
  unsigned char request[256];
  memset(request, fill, sizeof request);
  uint32_t len = (uint32_t)length;
  memcpy(request, &len, sizeof len);
  if (send(peer, request, length, 0) != (ssize_t)length) perror("send");
}

static void *deviceMessage(struct Device device, void *channel) {
  sendRequest(device.peer, 64, 0xab);
  return QNChannelCopyNextMessage(channel);
}

/* ---- threads blocked in calls ---- */

enum CallKind { copyMessage, waitForMessage, getFlags, getFileDescriptor };

struct BlockedCall {
  pthread_t thread;
  void *channel;
  enum CallKind kind;
  volatile int done;
  long result;
  int error;
};

static void *runBlocked(void *argument) {
  struct BlockedCall *call = argument;
  int32_t flags = 0;
  switch (call->kind) {
    case copyMessage: {
      void *message = QNChannelCopyNextMessage(call->channel);
      call->error = errno;
      call->result = message != NULL;
      QNRelease(message);
      break;
    }
    case waitForMessage:
      call->result = QNChannelWaitForNextMessage(call->channel, -1);
      call->error = errno;
      break;
    case getFlags:
      call->result = QNChannelGetFlags(call->channel, &flags);
      call->error = errno;
      break;
    case getFileDescriptor:
      call->result = QNChannelGetFileDescriptor(call->channel);
      call->error = errno;
      break;
  }
  __atomic_store_n(&call->done, 1, __ATOMIC_RELEASE);
  return NULL;
}

static void startBlocked(struct BlockedCall *call, void *channel, enum CallKind kind) {
  memset(call, 0, sizeof *call);
  call->channel = channel;
  call->kind = kind;
  pthread_create(&call->thread, NULL, runBlocked, call);
}

static int isDone(struct BlockedCall *call) { return __atomic_load_n(&call->done, __ATOMIC_ACQUIRE); }

static void pause10ms(void) {
  struct timespec pause = {0, 10 * 1000 * 1000};
  nanosleep(&pause, NULL);
}

/* An interrupt wakes only the calls waiting at that moment, so it is repeated
 * until the call has ended (at most 10 s). Returns whether it ended. */
static int interruptUntilDone(void *channel, struct BlockedCall *call) {
  for (int i = 0; i < 1000 && !isDone(call); ++i) {
    QNChannelInterrupt(channel);
    pause10ms();
  }
  return isDone(call);
}

static int waitDone(struct BlockedCall *call) {
  for (int i = 0; i < 1000 && !isDone(call); ++i) pause10ms();
  return isDone(call);
}

/* ---- groups ---- */

static void versionData(void) {
  CHECK(QNMountVersionNumber == 5.0);
  CHECK(strcmp((const char *)QNMountVersionString, "@(#)PROGRAM:QNMount  PROJECT:Mount-5\n") == 0);
}

/* Each refused argument: its errno, its standard-error line (or none). */
static void failureTable(void) {
  void *channel = QNChannelCreate();
  struct Device device = makeDevice();
  void *deviceChannel = QNChannelCreateWithDeviceFileDescriptor(device.library);
  void *message = deviceMessage(device, deviceChannel);
  CHECK(message != NULL);
  int32_t flags;
  const struct iovec *buffers;
  void *reply;
  struct iovec one = {"x", 1};

  struct Case {
    const char *name;
    long result;
    long expected;
    int error;
    const char *line;
  } cases[32];
  int count = 0;
#define CASE(call, expectedValue, expectedError, expectedLine)                                              \
  do {                                                                                                      \
    beginCapture();                                                                                         \
    errno = 12345;                                                                                          \
    long value = (long)(call);                                                                              \
    int error = errno;                                                                                      \
    const char *text = endCapture();                                                                        \
    cases[count] = (struct Case){#call, value, (long)(expectedValue), error, expectedLine};                \
    if (value != (long)(expectedValue) || error != (expectedError) || strcmp(text, expectedLine) != 0) {   \
      fprintf(stderr, "case %s: result %ld errno %d line \"%s\"\n", #call, value, error, text);            \
      ++failures;                                                                                           \
    }                                                                                                       \
    ++count;                                                                                                \
  } while (0)

  CASE(QNChannelClose(message), 0, EINVAL, "QNMount: QNChannelClose(_:): Invalid argument channel\n");
  CASE(QNChannelClose(NULL), 0, EINVAL, "QNMount: QNChannelClose(_:): Invalid argument channel\n");
  CASE(QNMessageGetBodySize(channel), -1, EINVAL, "QNMount: QNMessageGetBodySize(_:): Invalid argument message\n");
  CASE(QNMessageGetBodySize(NULL), -1, EINVAL, "QNMount: QNMessageGetBodySize(_:): Invalid argument message\n");
  CASE(QNMessageGetBodyBuffers(channel, &buffers), -1, EINVAL,
       "QNMount: QNMessageGetBodyBuffers(_:_:): Invalid argument message\n");
  CASE(QNMessageGetReplyBuffer(channel, &reply), -1, EINVAL,
       "QNMount: QNMessageGetReplyBuffer(_:_:): Invalid argument message\n");
  CASE(QNChannelGetFileDescriptor(message), -1, EINVAL,
       "QNMount: QNChannelGetFileDescriptor(_:): Invalid argument channel\n");
  CASE(QNChannelGetFlags(message, &flags), 0, EINVAL, "QNMount: QNChannelGetFlags(_:_:): Invalid argument channel\n");
  CASE(QNChannelSetFlags(message, 0), 0, EINVAL, "QNMount: QNChannelSetFlags(_:_:): Invalid argument channel\n");
  CASE(QNChannelInterrupt(message), 0, EINVAL, "QNMount: QNChannelInterrupt(_:): Invalid argument channel\n");
  CASE(QNChannelWaitForNextMessage(message, 0), -1, EINVAL,
       "QNMount: QNChannelWaitForNextMessage(_:_:): Invalid argument channel\n");
  CASE(QNChannelCopyNextMessage(message), 0, EINVAL,
       "QNMount: QNChannelCopyNextMessage(_:): Invalid argument channel\n");
  CASE(QNChannelSendMessage(message, &one, 1), -1, EINVAL,
       "QNMount: QNChannelSendMessage(_:_:_:): Invalid argument channel\n");
  CASE(QNChannelCreateWithDeviceFileDescriptor(-1), 0, EINVAL,
       "QNMount: QNChannelCreateWithDeviceFileDescriptor(_:): Invalid argument fileDescriptor\n");
  CASE(QNChannelSendMessage(deviceChannel, &one, 0), -1, EINVAL,
       "QNMount: QNChannelSendMessage(_:_:_:): Invalid argument count\n");
  CASE(QNChannelSetFlags(deviceChannel, 2), 0, EINVAL, "");
  CASE(QNMount(message, "/mnt", "", true), -1, EINVAL, "QNMount: QNMount(_:_:_:_:): Invalid argument channel\n");
  CASE(QNMount(channel, NULL, "", true), -1, EINVAL, "QNMount: QNMount(_:_:_:_:): Invalid argument mountPoint\n");
  CASE(QNMount(channel, "/mnt", NULL, true), -1, EINVAL, "QNMount: QNMount(_:_:_:_:): Invalid argument options\n");
  /* A channel that has its transport already is refused at once. */
  CASE(QNMount(deviceChannel, "/mnt", "", true), -1, EINVAL,
       "QNMount: QNMount(_:_:_:_:): Invalid argument channel: it already has a transport\n");
  /* NULL out-parameters and a NULL iovec array are refused, never written. */
  CASE(QNChannelGetFlags(deviceChannel, NULL), 0, EINVAL,
       "QNMount: QNChannelGetFlags(_:_:): Invalid argument outFlags\n");
  CASE(QNMessageGetBodyBuffers(message, NULL), -1, EINVAL,
       "QNMount: QNMessageGetBodyBuffers(_:_:): Invalid argument outBuffers\n");
  CASE(QNMessageGetReplyBuffer(message, NULL), -1, EINVAL,
       "QNMount: QNMessageGetReplyBuffer(_:_:): Invalid argument outBuffer\n");
  CASE(QNChannelSendMessage(deviceChannel, NULL, 1), -1, EINVAL,
       "QNMount: QNChannelSendMessage(_:_:_:): Invalid argument iov\n");
  /* Successes set errno to 0, silently. */
  CASE(QNChannelSetFlags(deviceChannel, 1), 1, 0, "");
  CASE(QNChannelGetFlags(deviceChannel, &flags), 1, 0, "");
  CASE(QNMessageGetBodySize(message), 64, 0, "");
  CASE(QNMessageGetReplyBuffer(message, &reply), 0, 0, "");
  CASE(QNChannelGetFileDescriptor(deviceChannel), device.library, 0, "");
  /* A receive without a request on a non-blocking device. */
  CASE(QNChannelCopyNextMessage(deviceChannel), 0, EAGAIN,
       "QNMount: QNChannelCopyNextMessage(_:): Failed to receive message: Resource temporarily unavailable\n");
#undef CASE
  (void)cases;
  CHECK(flags == 1);
  CHECK((fcntl(device.library, F_GETFL) & O_NONBLOCK) != 0);

  /* Refused mount arguments leave the channel as it was: open and unbound. */
  CHECK(QNChannelWaitForNextMessage(channel, 0) == 0);

  QNRelease(message);
  QNChannelClose(deviceChannel);
  QNRelease(deviceChannel);
  QNChannelClose(channel);
  QNRelease(channel);
  close(device.peer);
}

/* QNChannelCreate, QNRetain and QNRelease leave errno as it was. */
static void errnoKeptAndReferences(void) {
  errno = 4711;
  void *channel = QNChannelCreate();
  CHECK(errno == 4711);
  const void *same = QNRetain(channel);
  CHECK(same == channel && errno == 4711);
  QNRelease(channel);
  CHECK(errno == 4711);
  /* Still alive through the second reference. */
  CHECK(QNChannelWaitForNextMessage(channel, 0) == 0 && errno == 0);
  errno = 4711;
  QNRelease(NULL);
  CHECK(errno == 4711);
  QNChannelClose(channel);
  QNRelease(channel);

  struct Device device = makeDevice();
  void *deviceChannel = QNChannelCreateWithDeviceFileDescriptor(device.library);
  void *message = deviceMessage(device, deviceChannel);
  QNRetain(message);
  QNRelease(message);
  const struct iovec *buffers = NULL;
  CHECK(QNMessageGetBodyBuffers(message, &buffers) == 1);
  CHECK(buffers != NULL && buffers[0].iov_len == 64 && ((unsigned char *)buffers[0].iov_base)[63] == 0xab);
  /* The message outlives its channel's last reference. */
  QNChannelClose(deviceChannel);
  QNRelease(deviceChannel);
  CHECK(QNMessageGetBodySize(message) == 64);
  QNRelease(message);
  close(device.peer);
}

/* A fresh channel: interrupt wakes the interruptible binding waits only;
 * close wakes the rest with ENODEV (ENOTSUP for the descriptor). */
static void unboundInterruptAndClose(void) {
  void *channel = QNChannelCreate();
  struct BlockedCall copy, wait, flags, descriptor;
  startBlocked(&copy, channel, copyMessage);
  startBlocked(&wait, channel, waitForMessage);
  startBlocked(&flags, channel, getFlags);
  startBlocked(&descriptor, channel, getFileDescriptor);

  CHECK(interruptUntilDone(channel, &copy));
  CHECK(interruptUntilDone(channel, &wait));
  CHECK(copy.result == 0 && copy.error == EINTR);
  CHECK(wait.result == -1 && wait.error == EINTR);
  errno = 99;
  CHECK(QNChannelInterrupt(channel) && errno == 0);
  CHECK(!isDone(&flags) && !isDone(&descriptor));

  CHECK(QNChannelClose(channel));
  CHECK(waitDone(&flags) && waitDone(&descriptor));
  CHECK(flags.result == 0 && flags.error == ENODEV);
  CHECK(descriptor.result == -1 && descriptor.error == ENOTSUP);
  CHECK(!QNChannelInterrupt(channel) && errno == ENODEV);
  CHECK(QNChannelCopyNextMessage(channel) == NULL && errno == ENODEV);
  CHECK(QNChannelClose(channel));
  pthread_join(copy.thread, NULL);
  pthread_join(wait.thread, NULL);
  pthread_join(flags.thread, NULL);
  pthread_join(descriptor.thread, NULL);
  QNRelease(channel);
}

/* An unbound channel's waits with a time-out. */
static void unboundTimeouts(void) {
  void *channel = QNChannelCreate();
  CHECK(QNChannelWaitForNextMessage(channel, 0) == 0 && errno == 0);
  struct timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  CHECK(QNChannelWaitForNextMessage(channel, 50) == 0 && errno == 0);
  clock_gettime(CLOCK_MONOTONIC, &after);
  long elapsedMs = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
  CHECK(elapsedMs >= 50);
  QNChannelClose(channel);
  QNRelease(channel);
}

/* The device transport over the stand-in device. */
static void deviceTransport(void) {
  struct Device device = makeDevice();
  void *channel = QNChannelCreateWithDeviceFileDescriptor(device.library);
  CHECK(channel != NULL && errno == 0);
  CHECK(QNChannelGetFileDescriptor(channel) == device.library);

  /* Polls once. */
  CHECK(QNChannelWaitForNextMessage(channel, 0) == 0);
  sendRequest(device.peer, 40, 0x11);
  CHECK(QNChannelWaitForNextMessage(channel, 0) == 1);
  CHECK(QNChannelWaitForNextMessage(channel, -1) == 1);
  void *message = QNChannelCopyNextMessage(channel);
  CHECK(message != NULL && QNMessageGetBodySize(message) == 40);
  void *reply = (void *)1;
  CHECK(QNMessageGetReplyBuffer(message, &reply) == 0 && reply == NULL);
  const struct iovec *buffers;
  CHECK(QNMessageGetBodyBuffers(message, &buffers) == 1);
  CHECK(((uintptr_t)buffers[0].iov_base % (uintptr_t)sysconf(_SC_PAGESIZE)) == 0);
  QNRelease(message);

  /* One reply, one gathered write; an entry without a base is empty. */
  struct iovec parts[4] = {{"head", 4}, {NULL, 7}, {"-mid-", 5}, {"tail", 4}};
  CHECK(QNChannelSendMessage(channel, parts, 4) == 13);
  char received[64] = {0};
  CHECK(recv(device.peer, received, sizeof received, 0) == 13);
  CHECK(memcmp(received, "head-mid-tail", 13) == 0);

  /* A waiter without limit wakes with EINTR; the device's control request
   * is no request of a socket, so the interrupt itself reports ENOTTY. */
  struct BlockedCall wait;
  startBlocked(&wait, channel, waitForMessage);
  int interruptResult = 1, interruptError = 0;
  for (int i = 0; i < 1000 && !isDone(&wait); ++i) {
    interruptResult = QNChannelInterrupt(channel);
    interruptError = errno;
    pause10ms();
  }
  CHECK(isDone(&wait) && wait.result == -1 && wait.error == EINTR);
  CHECK(interruptResult == 0 && interruptError == ENOTTY);
  pthread_join(wait.thread, NULL);

  /* The end of the device: silent ENODEV. */
  close(device.peer);
  beginCapture();
  void *none = QNChannelCopyNextMessage(channel);
  int error = errno;
  const char *text = endCapture();
  CHECK(none == NULL && error == ENODEV && text[0] == '\0');

  /* After close every call fails with EBADF and leaves the descriptor's
   * number alone, reused by another file in between: its request stays
   * unread, nothing is written to it, its flags stay, and closing twice
   * closes the descriptor once. */
  CHECK(QNChannelClose(channel));
  struct Device reused = makeDevice();
  CHECK(reused.library == device.library);
  sendRequest(reused.peer, 40, 0x33);
  int32_t flags = -1;
  beginCapture();
  errno = 0;
  CHECK(QNChannelCopyNextMessage(channel) == NULL && errno == EBADF);
  errno = 0;
  CHECK(QNChannelWaitForNextMessage(channel, 0) == -1 && errno == EBADF);
  errno = 0;
  CHECK(QNChannelWaitForNextMessage(channel, -1) == -1 && errno == EBADF);
  errno = 0;
  CHECK(QNChannelSendMessage(channel, parts, 1) == -1 && errno == EBADF);
  errno = 0;
  CHECK(!QNChannelGetFlags(channel, &flags) && errno == EBADF);
  errno = 0;
  CHECK(!QNChannelSetFlags(channel, 1) && errno == EBADF);
  errno = 0;
  CHECK(!QNChannelInterrupt(channel) && errno == EBADF);
  errno = 0;
  CHECK(QNChannelGetFileDescriptor(channel) == -1 && errno == EBADF);
  errno = 0;
  CHECK(!QNChannelClose(channel) && errno == EBADF);
  endCapture();
  CHECK(fcntl(reused.library, F_GETFD) >= 0);
  CHECK((fcntl(reused.library, F_GETFL) & O_NONBLOCK) == 0);
  CHECK(recv(reused.peer, received, sizeof received, MSG_DONTWAIT) == -1 && errno == EAGAIN);
  CHECK(recv(reused.library, received, sizeof received, MSG_DONTWAIT) == 40 && (unsigned char)received[39] == 0x33);
  close(reused.library);
  close(reused.peer);
  QNRelease(channel);

  /* A waiter is woken by the close and fails with EBADF; the descriptor is
   * closed once it has left. */
  struct Device other = makeDevice();
  void *waited = QNChannelCreateWithDeviceFileDescriptor(other.library);
  startBlocked(&wait, waited, waitForMessage);
  CHECK(QNChannelClose(waited));
  CHECK(waitDone(&wait) && wait.result == -1 && wait.error == EBADF);
  pthread_join(wait.thread, NULL);
  CHECK(fcntl(other.library, F_GETFD) == -1 && errno == EBADF);
  close(other.peer);
  QNRelease(waited);
}

/* Cancelled while blocked in a receive: the cancellation takes effect when
 * the call returns, and the message it produced is released (checked by the
 * leak sanitizer in its builds). */
static void *cancelledReceive(void *argument) {
  void *channel = argument;
  void *message = QNChannelCopyNextMessage(channel);
  /* Not reached: the cancellation acts at the end of the call. */
  QNRelease(message);
  return (void *)2;
}

static void *cancelledCreate(void *argument) {
  int fd = *(int *)argument;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
  pthread_cancel(pthread_self());
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
  /* The pending cancellation acts at the end of the call only. */
  void *channel = QNChannelCreateWithDeviceFileDescriptor(fd);
  QNRelease(channel);
  return (void *)2;
}

static void threadCancellation(void) {
  struct Device device = makeDevice();
  void *channel = QNChannelCreateWithDeviceFileDescriptor(device.library);
  pthread_t thread;
  pthread_create(&thread, NULL, cancelledReceive, channel);
  /* Give the thread time to block in its read; either way the request below
   * ends the call and the cancellation acts then. */
  pause10ms();
  pthread_cancel(thread);
  pause10ms();
  sendRequest(device.peer, 48, 0x22);
  void *result = NULL;
  pthread_join(thread, &result);
  CHECK(result == PTHREAD_CANCELED);
  QNChannelClose(channel);
  QNRelease(channel);
  close(device.peer);

  /* Cancelled during creation: the new channel is closed (its descriptor
   * with it) and released. */
  struct Device other = makeDevice();
  pthread_create(&thread, NULL, cancelledCreate, &other.library);
  pthread_join(thread, &result);
  CHECK(result == PTHREAD_CANCELED);
  CHECK(fcntl(other.library, F_GETFD) == -1 && errno == EBADF);
  close(other.peer);
}

/* Below the FSKit system, QNMount refuses with result 1 and errno 0 and leaves
 * the channel unbound. The version is read once per process, so this group
 * sets it before its first call. */
static void unsupportedSystem(void) {
  setenv("QUARN_SYSTEM_VERSION", "15.3", 1);
  void *channel = QNChannelCreate();
  errno = 99;
  CHECK(QNMount(channel, "/mnt", "", true) == QNMountResultUnsupportedSystem && errno == 0);
  CHECK(QNChannelWaitForNextMessage(channel, 0) == 0 && errno == 0);
  QNChannelClose(channel);
  QNRelease(channel);
}

/* Signals reach only a bound channel's waits. */
static void signals(void) {
  signal(SIGINT, SIG_IGN);
  void *channel = QNChannelCreate();
  struct BlockedCall copy;
  startBlocked(&copy, channel, copyMessage);
  for (int i = 0; i < 20; ++i) {
    kill(getpid(), SIGINT);
    pause10ms();
  }
  CHECK(!isDone(&copy));
  QNChannelClose(channel);
  CHECK(waitDone(&copy) && copy.error == ENODEV);
  pthread_join(copy.thread, NULL);
  QNRelease(channel);

  struct Device device = makeDevice();
  void *bound = QNChannelCreateWithDeviceFileDescriptor(device.library);
  struct BlockedCall wait;
  startBlocked(&wait, bound, waitForMessage);
  for (int i = 0; i < 1000 && !isDone(&wait); ++i) {
    kill(getpid(), SIGINT);
    pause10ms();
  }
  CHECK(isDone(&wait) && wait.result == -1 && wait.error == EINTR);
  pthread_join(wait.thread, NULL);
  QNChannelClose(bound);
  QNRelease(bound);
  close(device.peer);
}

struct Group {
  const char *name;
  void (*run)(void);
};

static const struct Group groups[] = {
    {"versionData", versionData},
    {"failureTable", failureTable},
    {"errnoKeptAndReferences", errnoKeptAndReferences},
    {"unboundInterruptAndClose", unboundInterruptAndClose},
    {"unboundTimeouts", unboundTimeouts},
    {"deviceTransport", deviceTransport},
    {"threadCancellation", threadCancellation},
    {"unsupportedSystem", unsupportedSystem},
    {"signals", signals},
};

int main(int argc, char **argv) {
  char root[] = "/tmp/qnmount-c-test-XXXXXX";
  if (mkdtemp(root) == NULL) return 2;
  setenv("QUARN_SYSTEM_ROOT", root, 1);
  int ran = 0;
  for (size_t i = 0; i < sizeof groups / sizeof groups[0]; ++i) {
    if (argc > 1 && strcmp(argv[1], groups[i].name) != 0) continue;
    groups[i].run();
    ++ran;
  }
  char command[128];
  snprintf(command, sizeof command, "rm -rf %s", root);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", root);
  if (ran == 0) {
    fprintf(stderr, "no group named %s\n", argc > 1 ? argv[1] : "");
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
