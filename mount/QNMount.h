/*
 * QNMount: the C interface through which a FUSE file system mounts a volume
 * and exchanges FUSE messages with the file-system module (over XPC) or with
 * a kernel-extension device descriptor.
 *
 * Handles are opaque, reference-counted pointers of two kinds: channels and
 * messages. Every function that returns a new handle returns it with one
 * reference owned by the caller (+1), given back with QNRelease. Every other
 * function holds its own reference while it runs, so a handle may be
 * released on another thread meanwhile. A NULL handle, or a handle of the
 * other kind, is refused with EINVAL.
 *
 * Failure convention: false, -1 or NULL with errno set; errno is 0 after every
 * success (QNChannelCreate, QNRetain and QNRelease leave it as it was).
 * Thread cancellation is deferred to the end of each call; a handle that a
 * cancelled call produced is disposed of. Error lines go to the system log
 * and to standard error as "QNMount: <function>: <message>".
 *
 * Every function also exists with one more leading underscore: the same body
 * without the cancellation frame.
 */
#ifndef QNMOUNT_QNMOUNT_H
#define QNMOUNT_QNMOUNT_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t QNMountResult;
enum {
  QNMountResultSuccess = 0,
  QNMountResultUnsupportedSystem = 1,
  QNMountResultHelperToolsMissing = 2,
  QNMountResultExtensionNotFound = 3,
  QNMountResultExtensionNotEnabled = 4,
  QNMountResultMountPointFailed = 5
};

extern const double QNMountVersionNumber;
extern const unsigned char QNMountVersionString[];

/* A channel without a transport; calls on it wait until QNMount binds one or
 * it is closed. Never fails. */
void *QNChannelCreate(void);
/* A channel bound to the device behind `fileDescriptor`, which it takes over. */
void *QNChannelCreateWithDeviceFileDescriptor(int fileDescriptor);
int QNChannelGetFileDescriptor(void *channel);
bool QNChannelGetFlags(void *channel, int32_t *outFlags);
/* 0 or 1 (non-blocking receives). */
bool QNChannelSetFlags(void *channel, int32_t newFlags);
bool QNChannelInterrupt(void *channel);
/* 1 a message is ready, 0 timed out, -1 failed. timeoutMs: 0 polls, negative
 * waits without limit. */
int32_t QNChannelWaitForNextMessage(void *channel, int32_t timeoutMs);
void *QNChannelCopyNextMessage(void *channel);
/* Sends the buffers as one reply; returns the number of bytes sent. */
ssize_t QNChannelSendMessage(void *channel, const struct iovec *iov, ssize_t count);
bool QNChannelClose(void *channel);

ssize_t QNMessageGetBodySize(void *message);
/* The message's own iovec array (valid while the handle lives; read only). */
ssize_t QNMessageGetBodyBuffers(void *message, const struct iovec **outBuffers);
/* The shared buffer for the reply's payload: its size and start; 0 and NULL
 * when the request has none. */
ssize_t QNMessageGetReplyBuffer(void *message, void **outBuffer);

QNMountResult QNMount(void *channel, const char *mountPoint, const char *options, bool suppressAlerts);

const void *QNRetain(const void *handle);
void QNRelease(const void *handle);

/* The same bodies without the cancellation frame. */
void *_QNChannelCreate(void);
void *_QNChannelCreateWithDeviceFileDescriptor(int fileDescriptor);
int _QNChannelGetFileDescriptor(void *channel);
bool _QNChannelGetFlags(void *channel, int32_t *outFlags);
bool _QNChannelSetFlags(void *channel, int32_t newFlags);
bool _QNChannelInterrupt(void *channel);
int32_t _QNChannelWaitForNextMessage(void *channel, int32_t timeoutMs);
void *_QNChannelCopyNextMessage(void *channel);
ssize_t _QNChannelSendMessage(void *channel, const struct iovec *iov, ssize_t count);
bool _QNChannelClose(void *channel);
ssize_t _QNMessageGetBodySize(void *message);
ssize_t _QNMessageGetBodyBuffers(void *message, const struct iovec **outBuffers);
ssize_t _QNMessageGetReplyBuffer(void *message, void **outBuffer);
QNMountResult _QNMount(void *channel, const char *mountPoint, const char *options, bool suppressAlerts);
const void *_QNRetain(const void *handle);
void _QNRelease(const void *handle);

#ifdef __cplusplus
}
#endif

#endif /* QNMOUNT_QNMOUNT_H */
