// Feeds arbitrary XPC objects to the record decoder, the way a hostile peer's
// requests and replies would arrive: every catalogue record, the reply
// unpacking of each shape, and raw fields. Malformed objects must fail with a
// decoding or message error, never crash, leak a descriptor or read past an end.
//
// The bytes describe an object tree: a tag byte picks the kind, then its value
// (scalars), its element count and elements (arrays) or its entries (keys are
// mostly taken from the catalogues' own key names so that deep paths are hit).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "catalogue/daemon_methods.h"
#include "catalogue/installer_logger_methods.h"
#include "catalogue/mount_methods.h"
#include "xpc/xpc_decoder.h"
#include "xpc/xpc_session.h"

using namespace quarn;
using namespace quarn::qnxpc;
using xpc::Object;

namespace {

// Turns the input into one object tree and puts that same tree through every decoder in turn.
// Reader hands out the bytes in order, build spends them recursively on tags, counts, keys and
// values, and the two try helpers swallow only the error types a malformed object may cause, so
// any other exception escapes and ends the run. The order of these keys is part of the input
// format: build picks them by index, so moving one changes what a saved input means.
constexpr std::string_view keys[] = {
    "flags", "volumeName", "identifier", "endpoint", "options", "bsdName", "loaded", "invalid", "notLoaded",
    "version", "_0", "components", "force", "mode", "enableColor", "output", "identifiers", "relative", "base",
    "status", "unknown", "illegalArguments", "mountCommandFailed", "activatingDeviceFailed",
    "attachingDeviceFailed", "initializingDeviceFailed", "bundleVersionLookupFailed", "installingComponentsFailed",
    "preemtivelyTerminated", "alreadyRunning", "loadFailed", "unloadFailed", "bundleNotFound",
    "discoveringServerFailed", "detachingDeviceFailed", "removingDiskImageFailed", "error", "show", "stream"};

class Reader {
public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool atEnd() const { return position_ >= size_; }
  // Past the end this yields zero instead of failing, so callers can read without checking and a
  // truncated input still gives a complete value.
  std::uint8_t byte() { return atEnd() ? 0 : data_[position_++]; }
  std::uint64_t word() {
    std::uint64_t value = 0;
    // The first byte becomes the highest: input ending after 01 02 gives 0x0102000000000000.
    for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
    return value;
  }
  std::string text() {
    // The length is 0 to 47, so a length byte of 50 asks for two characters. Unlike a word, text
    // cut off by the end of input stays short and is not padded with zeros.
    std::size_t length = byte() % 48;
    std::string value;
    while (length-- > 0 && !atEnd()) value.push_back(static_cast<char>(byte()));
    return value;
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

Object build(Reader& in, int depth) {
  const std::uint8_t tag = in.byte();
  // From depth 6 on only the six scalar kinds can be chosen, which bounds the recursion whatever
  // the input says. Tag 27 is a dictionary near the root (27 % 10 = 7) but an unsigned integer at
  // depth 6 (27 % 6 = 3).
  switch (depth >= 6 ? tag % 6 : tag % 10) {
    case 0: return Object::null();
    case 1: return Object::boolean(in.byte() & 1);
    case 2: return Object::int64(static_cast<std::int64_t>(in.word()));
    case 3: return Object::uint64(in.word());
    case 4: {
      std::uint64_t bits = in.word();
      double value;
      // Copying the bits lets every pattern through, including NaNs and infinities.
      std::memcpy(&value, &bits, sizeof value);
      return Object::real(value);
    }
    case 5: return Object::string(in.text());
    case 6: {
      auto array = Object::array();
      // The end check keeps a large count from filling the array with nulls, which is what zero
      // tags would build once the input has run out.
      for (int count = in.byte() % 6; count > 0 && !in.atEnd(); --count) array.append(build(in, depth + 1));
      return array;
    }
    case 7: {
      auto dictionary = Object::dictionary();
      for (int count = in.byte() % 5; count > 0 && !in.atEnd(); --count) {
        const std::uint8_t choice = in.byte();
        // Choices below 0xF0 wrap around the table, so 40 picks the second of its 39 keys; the
        // remaining 16 choices read a free-form key from the input. The key's bytes come before
        // those of its value.
        std::string key = choice < 0xF0 ? std::string(keys[choice % std::size(keys)]) : in.text();
        dictionary.set(key, build(in, depth + 1));
      }
      return dictionary;
    }
    case 8: {
      // The descriptor opened here is closed again once the object is made, so repeated runs do
      // not use up the process's descriptors.
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      Object object = Object::fileDescriptor(fd);
      ::close(fd);
      return object;
    }
    default: {
      xpc::Uuid bytes{};
      for (auto& b : bytes) b = in.byte();
      return Object::uuid(bytes);
    }
  }
}

// The decoded value is dropped at once, so this suits only types that leave nothing for the caller
// to release.
template <class T>
void tryDecode(const Object& object) {
  try {
    (void)XPCDecoder().decode<T>(object);
  } catch (const coding::DecodingError&) {
  }
}

// Unpacking a reply can also end in a message or connection error, so those two count as ordinary
// outcomes here besides a decoding error.
template <class O, class F>
void tryReply(const Object& object) {
  try {
    (void)detail::decodeReply<O, F>(object);
  } catch (const coding::DecodingError&) {
  } catch (const XPCMessageError&) {
  } catch (const XPCConnectionError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const Object object = build(in, 0);
  tryDecode<MountOptions>(object);
  tryDecode<MountError>(object);
  tryDecode<KernelExtensionState>(object);
  tryDecode<LoadKernelExtensionError>(object);
  tryDecode<UnloadKernelExtensionError>(object);
  tryDecode<DeactivateDeviceError>(object);
  tryDecode<XPCMethod::DiscoverServer::Input>(object);
  tryDecode<XPCMethod::DiscoverServer::Output>(object);
  tryDecode<XPCMethod::DiscoverServer::Failure>(object);
  tryDecode<XPCMethod::DeactivateDevice::Input>(object);
  tryDecode<URL>(object);
  tryDecode<XPCMethod::Install::Input>(object);
  tryDecode<XPCMethod::Install::Failure>(object);
  tryDecode<XPCMethod::StartLog::Failure>(object);
  tryDecode<XPCMethod::Version::Failure>(object);
  // These plain targets try optional elements inside an array and numbers narrower than the 64-bit
  // ones the tree carries.
  tryDecode<std::vector<std::optional<std::int32_t>>>(object);
  tryDecode<float>(object);
  tryDecode<std::uint16_t>(object);
  try {
    // Decoded apart from the others because the result carries a raw descriptor that is this
    // function's to close; through tryDecode it would leak. A negative value means there is
    // nothing to close.
    auto input = XPCDecoder().decode<XPCMethod::StartLog::Input>(object);
    if (input.output.wrappedValue.rawValue >= 0) ::close(input.output.wrappedValue.rawValue);
  } catch (const coding::DecodingError&) {
  }
  tryReply<KernelExtensionState, Never>(object);
  tryReply<void, LoadKernelExtensionError>(object);
  tryReply<XPCMethod::DiscoverServer::Output, XPCMethod::DiscoverServer::Failure>(object);
  tryReply<std::int32_t, XPCMethod::StartLog::Failure>(object);
  tryReply<Object, Never>(object);
  return 0;
}
