// The exported C functions. Each public name runs the cancellation frame
// around its underscore twin, the body: the body validates the handle by
// kind, runs the operation, and turns a thrown system::Errno into errno and
// the result type's error value (errno 0 on success).
//
// Thread cancellation is glibc's forced unwind: pthread_testcancel() at the
// end of the frame throws through the frame and the caller's frames, so
// nothing on that path is noexcept, and the guard that disposes of a new
// handle runs in its destructor.
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "mount/QNMount.h"
#include "mount/channel.h"
#include "mount/device_transport.h"
#include "mount/handles.h"
#include "mount/mount_function.h"
#include "mount/mount_log.h"
#include "platform/system/errno.h"

using namespace quarn;
using namespace quarn::mount;

extern "C" {
const double QNMountVersionNumber = 5.0;
const unsigned char QNMountVersionString[] = "@(#)PROGRAM:QNMount  PROJECT:Mount-5\n";
}

namespace {

// Converts from Handle*, so the address given out is that of the Handle base, which _QNRetain and
// _QNRelease cast back to.
void* toPointer(const Handle* handle) { return const_cast<void*>(static_cast<const void*>(handle)); }

// The downcast relies on the kind check made just before it. A null result stays null, so callers
// have one test for a refused handle.
const ChannelHandle* channelHandle(void* pointer) {
  return static_cast<const ChannelHandle*>(handleOfKind(pointer, Handle::Kind::channel));
}
const MessageHandle* messageHandle(void* pointer) {
  return static_cast<const MessageHandle*>(handleOfKind(pointer, Handle::Kind::message));
}

// A refused argument: logged under the function's name, EINVAL.
struct InvalidArgument {
  // Points at a string literal at each throw here, so it stays valid during unwinding.
  const char* name;
};

// Applies to system::Errno and bad_alloc; an InvalidArgument is logged whatever the policy.
enum class LogFailures { always, exceptInterruptAndNoDevice, never };

// Runs `operation`; a failure becomes errno and `errorValue`, logged as
// "<prefix><errno text>" as `policy` says.
template <class R, class Operation>
R body(const char* function, R errorValue, const char* prefix, LogFailures policy, Operation&& operation) {
  // There is no catch-all: a body called through its underscore name may be cancelled inside the
  // operation, and glibc ends the process when catch (...) swallows that unwind without
  // rethrowing. Exceptions of other types pass on to the caller.
  try {
    R result = operation();
    // Set after the operation, since library calls inside it may leave a stale errno even when
    // they succeed.
    errno = 0;
    return result;
  } catch (const InvalidArgument& invalid) {
    logCallError(function, std::string("Invalid argument ") + invalid.name);
    errno = EINVAL;
  } catch (const system::Errno& error) {
    // The value is copied out first and stored in errno only after logging, because writing the
    // log can change errno.
    const int value = error.value();
    const bool log = policy == LogFailures::always ||
                     (policy == LogFailures::exceptInterruptAndNoDevice && value != EINTR && value != ENODEV);
    if (log) logCallError(function, std::string(prefix) + std::strerror(value));
    errno = value;
  } catch (const std::bad_alloc&) {
    if (policy != LogFailures::never) logCallError(function, std::string(prefix) + std::strerror(ENOMEM));
    errno = ENOMEM;
  }
  return errorValue;
}

// Disposes of a new handle when the thread is cancelled at the end of the
// call; disarmed once the cancellation point has passed.
class DisposeOnCancel {
public:
  using Dispose = void (*)(void*);
  DisposeOnCancel(void* result, Dispose dispose) : result_(result), dispose_(dispose) {}
  ~DisposeOnCancel() {
    // A failed call has a null result and so nothing to dispose of.
    if (!armed_ || result_ == nullptr) return;
    int previous;
    // Disposal may itself reach cancellation points, such as closing a descriptor; disabling
    // cancellation lets it run to its end.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    dispose_(result_);
    pthread_setcancelstate(previous, nullptr);
  }
  void disarm() { armed_ = false; }

private:
  void* result_;
  Dispose dispose_;
  // Armed from construction, so an unwind at any point before disarm() disposes of the handle.
  bool armed_ = true;
};

// Uses the underscore twin because QNRelease would run a second cancellation point inside the
// guard's destructor.
void releaseCleanup(void* handle) { _QNRelease(handle); }
void channelReleaseCleanup(void* handle) {
  if (auto* channel = channelHandle(handle)) {
    // This runs from a destructor, which is implicitly noexcept, so an Errno escaping here would
    // end the process.
    try {
      channel->channel()->close();
    } catch (const system::Errno&) {
      // The channel is being disposed of; its close failure has no taker.
    }
  }
  // Comes after close() because it may give up the last reference to the handle.
  _QNRelease(handle);
}

template <class R, class Call>
R frame(Call&& call) {
  int previous;
  // With cancellation off, the call cannot be unwound halfway; a request that arrives meanwhile
  // stays pending until pthread_testcancel() below.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
  R result = call();
  const int saved = errno;
  // Restores the caller's state instead of enabling cancellation: a thread that had it disabled
  // keeps it so, and the test below then does nothing.
  pthread_setcancelstate(previous, nullptr);
  // A cancelled thread loses the result here though the work is done; a reply may have been sent
  // without its byte count reaching the caller.
  pthread_testcancel();
  errno = saved;
  return result;
}

template <class Call>
void* handleFrame(DisposeOnCancel::Dispose dispose, Call&& call) {
  int previous;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
  void* result = call();
  const int saved = errno;
  // Created before cancellation can act again, so there is no gap in which the new handle has no
  // owner.
  DisposeOnCancel guard(result, dispose);
  pthread_setcancelstate(previous, nullptr);
  pthread_testcancel();
  // From here the reference belongs to the caller.
  guard.disarm();
  errno = saved;
  return result;
}

// The returned shared_ptr keeps the channel alive through a blocking call even if another thread
// releases the handle meanwhile.
std::shared_ptr<Channel> channelOf(void* pointer) {
  auto* handle = channelHandle(pointer);
  if (!handle) throw InvalidArgument{"channel"};
  return handle->channel();
}

}  // namespace

#define QN_EXPORT extern "C" __attribute__((visibility("default")))

QN_EXPORT void* _QNChannelCreate(void) {
  // Goes around body(), which would set errno to 0; this call has to leave it as it was.
  const int saved = errno;
  void* result = toPointer(ChannelHandle::make(Channel::make()));
  errno = saved;
  return result;
}

QN_EXPORT void* _QNChannelCreateWithDeviceFileDescriptor(int fileDescriptor) {
  return body<void*>("QNChannelCreateWithDeviceFileDescriptor(_:)", nullptr, "", LogFailures::never, [&] {
    if (fileDescriptor < 0) throw InvalidArgument{"fileDescriptor"};
    auto channel = Channel::make();
    // The result can be ignored: nobody else has this channel yet, so no other transport can have
    // been bound first.
    channel->bind(std::make_shared<DeviceTransport>(fileDescriptor));
    return toPointer(ChannelHandle::make(std::move(channel)));
  });
}

QN_EXPORT int _QNChannelGetFileDescriptor(void* channel) {
  return body<int>("QNChannelGetFileDescriptor(_:)", -1, "", LogFailures::never,
                   [&] { return channelOf(channel)->fileDescriptor(); });
}

QN_EXPORT bool _QNChannelGetFlags(void* channel, int32_t* outFlags) {
  return body<bool>("QNChannelGetFlags(_:_:)", false, "", LogFailures::never, [&] {
    auto target = channelOf(channel);
    // Checked before getFlags(), which may wait for a binding, so a null pointer is refused at
    // once.
    if (outFlags == nullptr) throw InvalidArgument{"outFlags"};
    *outFlags = target->getFlags();
    return true;
  });
}

QN_EXPORT bool _QNChannelSetFlags(void* channel, int32_t newFlags) {
  return body<bool>("QNChannelSetFlags(_:_:)", false, "", LogFailures::never, [&] {
    auto target = channelOf(channel);
    // Thrown as Errno, not InvalidArgument, so under LogFailures::never a bad flag value gives
    // EINVAL without a log line.
    if (newFlags != 0 && newFlags != 1) throw system::Errno(EINVAL);
    target->setFlags(newFlags);
    return true;
  });
}

QN_EXPORT bool _QNChannelInterrupt(void* channel) {
  return body<bool>("QNChannelInterrupt(_:)", false, "", LogFailures::never, [&] {
    channelOf(channel)->interrupt();
    return true;
  });
}

QN_EXPORT int32_t _QNChannelWaitForNextMessage(void* channel, int32_t timeoutMs) {
  // Under LogFailures::always an interrupted wait is logged too, as "Failed to wait on channel:
  // Interrupted system call"; QNChannelCopyNextMessage leaves EINTR out.
  return body<int32_t>("QNChannelWaitForNextMessage(_:_:)", -1, "Failed to wait on channel: ", LogFailures::always,
                       [&] {
                         auto target = channelOf(channel);
                         return target->waitForNextMessage(Deadline::fromTimeoutMs(timeoutMs)) ? 1 : 0;
                       });
}

QN_EXPORT void* _QNChannelCopyNextMessage(void* channel) {
  return body<void*>("QNChannelCopyNextMessage(_:)", nullptr, "Failed to receive message: ",
                     LogFailures::exceptInterruptAndNoDevice, [&] {
                       auto target = channelOf(channel);
                       return toPointer(MessageHandle::make(target->nextMessage()));
                     });
}

QN_EXPORT ssize_t _QNChannelSendMessage(void* channel, const struct iovec* iov, ssize_t count) {
  return body<ssize_t>("QNChannelSendMessage(_:_:_:)", -1, "Failed to send message: ", LogFailures::always, [&] {
    auto target = channelOf(channel);
    if (count < 1) throw InvalidArgument{"count"};
    if (iov == nullptr) throw InvalidArgument{"iov"};
    std::vector<ConstBuffer> buffers(static_cast<std::size_t>(count));
    std::size_t total = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      // An entry with a null base keeps its default ConstBuffer, and its iov_len is ignored.
      if (iov[i].iov_base != nullptr) buffers[i] = {iov[i].iov_base, iov[i].iov_len};
      // Keeps the sum within ssize_t, the type of the returned count. Comparing with the room left
      // avoids overflow, since total never exceeds the maximum: were that 100 and total 60, a
      // length of 40 would pass and 41 be refused.
      if (buffers[i].length > static_cast<std::size_t>(std::numeric_limits<ssize_t>::max()) - total) {
        throw InvalidArgument{"iov"};
      }
      total += buffers[i].length;
    }
    return target->send(buffers);
  });
}

QN_EXPORT bool _QNChannelClose(void* channel) {
  return body<bool>("QNChannelClose(_:)", false, "Failed to close channel: ", LogFailures::always, [&] {
    channelOf(channel)->close();
    return true;
  });
}

QN_EXPORT ssize_t _QNMessageGetBodySize(void* message) {
  return body<ssize_t>("QNMessageGetBodySize(_:)", -1, "", LogFailures::never, [&] {
    auto* handle = messageHandle(message);
    if (!handle) throw InvalidArgument{"message"};
    return handle->message().bodyByteCount();
  });
}

QN_EXPORT ssize_t _QNMessageGetBodyBuffers(void* message, const struct iovec** outBuffers) {
  return body<ssize_t>("QNMessageGetBodyBuffers(_:_:)", -1, "", LogFailures::never, [&] {
    auto* handle = messageHandle(message);
    if (!handle) throw InvalidArgument{"message"};
    if (outBuffers == nullptr) throw InvalidArgument{"outBuffers"};
    *outBuffers = handle->buffers();
    // Counts iovec entries, not bytes; QNMessageGetBodySize gives the bytes.
    return static_cast<ssize_t>(handle->bufferCount());
  });
}

QN_EXPORT ssize_t _QNMessageGetReplyBuffer(void* message, void** outBuffer) {
  return body<ssize_t>("QNMessageGetReplyBuffer(_:_:)", -1, "", LogFailures::never, [&] {
    auto* handle = messageHandle(message);
    if (!handle) throw InvalidArgument{"message"};
    if (outBuffer == nullptr) throw InvalidArgument{"outBuffer"};
    auto reply = handle->message().replyBuffer();
    *outBuffer = reply ? reply->start : nullptr;
    return reply ? static_cast<ssize_t>(reply->length) : ssize_t{0};
  });
}

QN_EXPORT QNMountResult _QNMount(void* channel, const char* mountPoint, const char* options, bool suppressAlerts) {
  // Does not use body(), so mountChannel alone decides the result code. A handle refused by the
  // kind check reaches it as null, just like a NULL channel.
  return mountChannel(channel ? channelHandle(channel) : nullptr, mountPoint, options, suppressAlerts);
}

QN_EXPORT const void* _QNRetain(const void* handle) {
  // Works for both kinds without a check, as the count is reached through the Handle base. NULL is
  // ignored and returned.
  if (handle) static_cast<const Handle*>(handle)->retain();
  return handle;
}

QN_EXPORT void _QNRelease(const void* handle) {
  if (handle) static_cast<const Handle*>(handle)->release();
}

// A channel created by a cancelled call is closed as well as released.
QN_EXPORT void* QNChannelCreate(void) { return handleFrame(channelReleaseCleanup, [] { return _QNChannelCreate(); }); }
QN_EXPORT void* QNChannelCreateWithDeviceFileDescriptor(int fileDescriptor) {
  return handleFrame(channelReleaseCleanup, [&] { return _QNChannelCreateWithDeviceFileDescriptor(fileDescriptor); });
}
QN_EXPORT int QNChannelGetFileDescriptor(void* channel) {
  return frame<int>([&] { return _QNChannelGetFileDescriptor(channel); });
}
QN_EXPORT bool QNChannelGetFlags(void* channel, int32_t* outFlags) {
  return frame<bool>([&] { return _QNChannelGetFlags(channel, outFlags); });
}
QN_EXPORT bool QNChannelSetFlags(void* channel, int32_t newFlags) {
  return frame<bool>([&] { return _QNChannelSetFlags(channel, newFlags); });
}
QN_EXPORT bool QNChannelInterrupt(void* channel) {
  return frame<bool>([&] { return _QNChannelInterrupt(channel); });
}
QN_EXPORT int32_t QNChannelWaitForNextMessage(void* channel, int32_t timeoutMs) {
  return frame<int32_t>([&] { return _QNChannelWaitForNextMessage(channel, timeoutMs); });
}
QN_EXPORT void* QNChannelCopyNextMessage(void* channel) {
  // On cancellation just the message handle is released; the channel stays open.
  return handleFrame(releaseCleanup, [&] { return _QNChannelCopyNextMessage(channel); });
}
QN_EXPORT ssize_t QNChannelSendMessage(void* channel, const struct iovec* iov, ssize_t count) {
  return frame<ssize_t>([&] { return _QNChannelSendMessage(channel, iov, count); });
}
QN_EXPORT bool QNChannelClose(void* channel) {
  return frame<bool>([&] { return _QNChannelClose(channel); });
}
QN_EXPORT ssize_t QNMessageGetBodySize(void* message) {
  return frame<ssize_t>([&] { return _QNMessageGetBodySize(message); });
}
QN_EXPORT ssize_t QNMessageGetBodyBuffers(void* message, const struct iovec** outBuffers) {
  return frame<ssize_t>([&] { return _QNMessageGetBodyBuffers(message, outBuffers); });
}
QN_EXPORT ssize_t QNMessageGetReplyBuffer(void* message, void** outBuffer) {
  return frame<ssize_t>([&] { return _QNMessageGetReplyBuffer(message, outBuffer); });
}
QN_EXPORT QNMountResult QNMount(void* channel, const char* mountPoint, const char* options, bool suppressAlerts) {
  return frame<QNMountResult>([&] { return _QNMount(channel, mountPoint, options, suppressAlerts); });
}
QN_EXPORT const void* QNRetain(const void* handle) {
  // The guard takes back the reference just added if the thread is cancelled, leaving the count as
  // it was before the call.
  return static_cast<const void*>(
      handleFrame(releaseCleanup, [&] { return const_cast<void*>(_QNRetain(handle)); }));
}
QN_EXPORT void QNRelease(const void* handle) {
  // frame() stores the call's result in a variable, so it cannot take void; the 0 is a filler.
  frame<int>([&] {
    _QNRelease(handle);
    return 0;
  });
}
