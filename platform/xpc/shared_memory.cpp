#include "platform/xpc/shared_memory.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/memory/shared_memory.h"
#include "platform/xpc/object_kinds.h"

namespace quarn::xpc {
namespace {

bool fileCovers(int fd, std::uint64_t offset, std::uint64_t length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  auto size = static_cast<std::uint64_t>(st.st_size);
  return offset <= size && length <= size - offset;
}

}  // namespace

Object sharedMemory(int memfd, std::uint64_t offset, std::size_t length) {
  if (memfd < 0 || !fileCovers(memfd, offset, length)) return {};
  system::UniqueFd own = system::UniqueFd::duplicate(memfd);
  if (!own) return {};
  return Object::adopt(new detail::SharedMemoryObject(std::move(own), offset, length));
}

Object sharedMemory(const void* address, std::size_t length) {
  auto reference = memory::SharedMemoryRegistry::find(address, length);
  if (!reference) return {};
  return sharedMemory(reference->fd, reference->offset, reference->length);
}

std::size_t sharedMemoryLength(const Object& object) {
  auto* shm = detail::as<detail::SharedMemoryObject>(object, Type::sharedMemory);
  return shm ? static_cast<std::size_t>(shm->length) : 0;
}

MappedRegion::MappedRegion(MappedRegion&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mappingLength_(std::exchange(other.mappingLength_, 0)),
      address_(std::exchange(other.address_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

MappedRegion& MappedRegion::operator=(MappedRegion&& other) noexcept {
  if (this != &other) {
    this->~MappedRegion();
    new (this) MappedRegion(std::move(other));
  }
  return *this;
}

MappedRegion::~MappedRegion() {
  if (mapping_) ::munmap(mapping_, mappingLength_);
}

std::optional<MappedRegion> MappedRegion::map(const Object& object) {
  auto* shm = detail::as<detail::SharedMemoryObject>(object, Type::sharedMemory);
  if (!shm || shm->length == 0) return std::nullopt;
  // A region beyond the file's end would fault on access instead of failing.
  if (!fileCovers(shm->memfd.get(), shm->offset, shm->length)) return std::nullopt;
  std::uint64_t aligned = shm->offset - shm->offset % memory::pageSize();
  std::size_t lead = static_cast<std::size_t>(shm->offset - aligned);
  std::size_t total = lead + static_cast<std::size_t>(shm->length);
  void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, shm->memfd.get(),
                         static_cast<off_t>(aligned));
  if (mapping == MAP_FAILED)
    mapping = ::mmap(nullptr, total, PROT_READ, MAP_SHARED, shm->memfd.get(), static_cast<off_t>(aligned));
  if (mapping == MAP_FAILED) return std::nullopt;
  MappedRegion region;
  region.mapping_ = mapping;
  region.mappingLength_ = total;
  region.address_ = static_cast<std::uint8_t*>(mapping) + lead;
  region.length_ = static_cast<std::size_t>(shm->length);
  return region;
}

SharedRegion::SharedRegion(SharedRegion&& other) noexcept
    : memfd_(std::move(other.memfd_)),
      address_(std::exchange(other.address_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

SharedRegion& SharedRegion::operator=(SharedRegion&& other) noexcept {
  if (this != &other) {
    release();
    memfd_ = std::move(other.memfd_);
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

SharedRegion::~SharedRegion() { release(); }

void SharedRegion::release() {
  if (address_) {
    memory::SharedMemoryRegistry::remove(address_);
    ::munmap(address_, length_);
    address_ = nullptr;
  }
  memfd_.reset();
}

SharedRegion SharedRegion::create(std::size_t length, const char* name) {
  SharedRegion region;
  region.memfd_ = system::UniqueFd::adopt(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!region.memfd_) throw std::system_error(errno, std::generic_category(), "memfd_create");
  if (::ftruncate(region.memfd_.get(), static_cast<off_t>(length)) != 0)
    throw std::system_error(errno, std::generic_category(), "ftruncate of a shared region");
  // A region that shrank under a peer's mapping would fault the peer.
  ::fcntl(region.memfd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, region.memfd_.get(), 0);
  if (address == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap of a shared region");
  region.address_ = address;
  region.length_ = length;
  memory::SharedMemoryRegistry::add(address, length, region.memfd_.get(), 0);
  return region;
}

}  // namespace quarn::xpc
