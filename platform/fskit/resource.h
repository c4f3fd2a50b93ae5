#pragma once
// What a volume is loaded from: a block device, or a URL.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn::fskit {

class FSResource {
public:
  FSResource(const FSResource&) = delete;
  FSResource& operator=(const FSResource&) = delete;
  virtual ~FSResource() = default;

protected:
  FSResource() = default;
};

// A URL with the parts a module reads of it.
class FSURL {
public:
  explicit FSURL(std::string text) : text_(std::move(text)) {}
  const std::string& absoluteString() const { return text_; }
  // The scheme before "://" (as written), or nothing.
  std::optional<std::string> scheme() const;
  // The host of the authority part, without user, port or IPv6 brackets;
  // nothing when the URL has no authority or an empty host.
  std::optional<std::string> host() const;

private:
  std::string text_;
};

class FSGenericURLResource final : public FSResource {
public:
  explicit FSGenericURLResource(FSURL url) : url_(std::move(url)) {}
  const FSURL& url() const { return url_; }

private:
  FSURL url_;
};

// A block device (or, in tests, a plain file standing in for one), opened
// read-only, by path or handed over as a descriptor.
class FSBlockDeviceResource final : public FSResource {
public:
  // Opens the device; throws FSError (POSIX domain) when it cannot. A device
  // reports its own physical block size; a plain file standing in for one
  // reports `fileBlockSize`, so that tests can give it any size a device
  // might report.
  explicit FSBlockDeviceResource(const std::string& devicePath, std::uint64_t fileBlockSize = 512);
  // Takes over `fd`, a device opened elsewhere, named `bsdName` ("disk5").
  FSBlockDeviceResource(int fd, std::string bsdName, std::uint64_t fileBlockSize = 512);
  ~FSBlockDeviceResource() override;

  // Gives the device back: its descriptor is closed, so that it can be
  // detached and removed at once. No read may run at the same time; later
  // ones fail with EBADF.
  void close();

  // The device's name without "/dev/" ("loop3").
  const std::string& BSDName() const { return bsdName_; }
  // The device's physical block size.
  std::uint64_t physicalBlockSize() const { return physicalBlockSize_; }

  // Reads up to `length` bytes at `offset` into the start of `buffer`;
  // returns the number read (0 at the end). Throws FSError (POSIX domain).
  std::size_t read(std::span<std::byte> buffer, std::uint64_t offset, std::size_t length) const;

private:
  int fd_ = -1;
  std::string bsdName_;
  std::uint64_t physicalBlockSize_ = 512;
};

}  // namespace quarn::fskit
