/*
 * Builds shared-memory objects from descriptors, addresses or registry references, and turns such
 * objects back into mapped memory. An object carries a descriptor, an offset and a length;
 * MappedRegion::map checks these against the file and its seals before it touches any page.
 * SharedRegion is the creating side: it makes a sealed memfd, maps it and registers the range,
 * which is how a plain address later leads back to a descriptor. Both region classes own their
 * mapping alone, so a move empties the source.
 */
#include "platform/xpc/shared_memory.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/memory/shared_memory.h"
#include "platform/xpc/object_kinds.h"

namespace quarn::xpc {
namespace {

// Compares by subtraction because offset + length could wrap around 64 bits and pass. With a size
// of 4096 and an offset of 4000, a length of 96 fits and 97 does not; an offset of 4096 fits only
// a length of 0.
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
  return sharedMemory(*reference);
}

Object sharedMemory(const memory::SharedMemoryReference& reference) {
  // A region whose descriptor the registry shares is sealed and covers the
  // range: no duplicate and no size check per message.
  if (reference.memfd && *reference.memfd)
    return Object::adopt(new detail::SharedMemoryObject(reference.memfd, reference.offset, reference.length,
                                                        reference.serial));
  // A reference with only a bare descriptor gets the full check and a duplicate of its own, so the
  // object does not depend on the lender keeping its descriptor open. The serial goes along in
  // both cases.
  if (reference.fd < 0 || !fileCovers(reference.fd, reference.offset, reference.length)) return {};
  system::UniqueFd own = system::UniqueFd::duplicate(reference.fd);
  if (!own) return {};
  return Object::adopt(new detail::SharedMemoryObject(std::move(own), reference.offset, reference.length,
                                                      reference.serial));
}

std::size_t sharedMemoryLength(const Object& object) {
  auto* shm = detail::as<detail::SharedMemoryObject>(object, Type::sharedMemory);
  return shm ? static_cast<std::size_t>(shm->length) : 0;
}

// The source is left with a null mapping_, so its destructor unmaps nothing.
MappedRegion::MappedRegion(MappedRegion&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mappingLength_(std::exchange(other.mappingLength_, 0)),
      view_(std::move(other.view_)),
      address_(std::exchange(other.address_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

// Ends the old mapping, then builds the new value in the same storage. The move constructor is
// noexcept, so the object cannot be left destroyed, and the self test keeps it from being rebuilt
// out of its own destroyed members.
MappedRegion& MappedRegion::operator=(MappedRegion&& other) noexcept {
  if (this != &other) {
    this->~MappedRegion();
    new (this) MappedRegion(std::move(other));
  }
  return *this;
}

// Unmaps only a mapping of its own; a view has a null mapping_ and just lets go of view_.
MappedRegion::~MappedRegion() {
  if (mapping_) ::munmap(mapping_, mappingLength_);
}

// Tries the named region's kept mapping or private view first, and otherwise makes a new mapping.
// In the first two steps an error ends the call, while a null result means only that no kept
// mapping is to be had and falls through to the new one.
tl::expected<MappedRegion, std::string> MappedRegion::map(const Object& object, Access access) {
  auto* shm = detail::as<detail::SharedMemoryObject>(object, Type::sharedMemory);
  if (!shm) return tl::unexpected(std::string("not a shared-memory object"));
  if (shm->length == 0) return tl::unexpected(std::string("an empty shared-memory region"));
  if (shm->named && access == Access::copyOnWrite) {
    auto view = detail::NamedRegion::privateView(shm->named, shm->offset, shm->length);
    if (!view) return tl::unexpected(view.error());
    if (*view) {
      MappedRegion region;
      // The lease marks the range as in use for as long as this MappedRegion lives.
      region.view_ = std::move((*view)->lease);
      region.address_ = (*view)->address;
      region.length_ = static_cast<std::size_t>(shm->length);
      return region;
    }
    // Too large to keep mapped, overlapping a view in use, or no telling
    // which pages were written: a private mapping of its own.
  } else if (shm->named) {
    auto whole = shm->named->mapping(access == Access::readWrite);
    if (!whole) return tl::unexpected(whole.error());
    if (*whole && shm->offset <= (*whole)->size && shm->length <= (*whole)->size - shm->offset) {
      MappedRegion region;
      // Holding the named region keeps its one mapping, and so address_, valid.
      region.view_ = shm->named;
      region.address_ = (*whole)->base + shm->offset;
      region.length_ = static_cast<std::size_t>(shm->length);
      return region;
    }
    // Too large to keep mapped, or beyond the file's size when it was
    // mapped (it may have grown since): a mapping of its own.
  }
  const int fd = shm->fd();
  // Seals are never taken away: once F_SEAL_SHRINK is there, the size seen
  // below stays the least size for as long as the mapping lives.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // Files that do not support seals fail here too, so a descriptor of an ordinary file is refused.
  if (seals < 0) return tl::unexpected(fmt::format("fcntl(F_GET_SEALS) of a shared-memory region: {}", std::strerror(errno)));
  if ((seals & F_SEAL_SHRINK) == 0) return tl::unexpected(std::string("a shared-memory region not sealed against shrinking"));
  if (!fileCovers(fd, shm->offset, shm->length))
    return tl::unexpected(std::string("a shared-memory region beyond the end of its memfd"));
  // Writes to a private mapping go to copied pages, so PROT_WRITE needs neither a writable
  // descriptor nor a region free of write seals. That is why the checks below are for readWrite
  // alone.
  int protection = access == Access::copyOnWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  if (access == Access::readWrite) {
    if ((seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0)
      return tl::unexpected(std::string("write access to a write-sealed shared-memory region"));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR)
      return tl::unexpected(std::string("write access to a shared-memory region lent read-only"));
    protection |= PROT_WRITE;
  }
  // mmap takes only page-aligned file offsets, so the mapping starts at the page holding the
  // offset and address_ skips the lead. With 4096-byte pages, offset 5000 and length 100 give
  // aligned 4096, lead 904 and total 1004. The destructor needs mapping_ and total, not address_
  // and length_.
  std::uint64_t aligned = shm->offset - shm->offset % memory::pageSize();
  std::size_t lead = static_cast<std::size_t>(shm->offset - aligned);
  std::size_t total = lead + static_cast<std::size_t>(shm->length);
  const int sharing = access == Access::copyOnWrite ? MAP_PRIVATE : MAP_SHARED;
  void* mapping = ::mmap(nullptr, total, protection, sharing, fd, static_cast<off_t>(aligned));
  if (mapping == MAP_FAILED) return tl::unexpected(fmt::format("mmap of a shared-memory region: {}", std::strerror(errno)));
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
    // The old range must leave the registry and be unmapped before its address is overwritten.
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
    // Unregistered before it is unmapped, so a lookup by address cannot find a range whose pages
    // are gone or already reused by another mapping. The memfd itself stays open while references
    // still share it.
    memory::SharedMemoryRegistry::remove(address_);
    ::munmap(address_, length_);
    address_ = nullptr;
  }
  memfd_.reset();
}

// The size is set before the seals, which forbid any later change of it. A throw on the way
// destroys `region`, which closes the memfd. A length of 0 throws too, because mmap refuses it.
SharedRegion SharedRegion::create(std::size_t length, const char* name) {
  SharedRegion region;
  auto memfd = system::UniqueFd::adopt(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memfd) throw std::system_error(errno, std::generic_category(), "memfd_create");
  region.memfd_ = std::make_shared<const system::UniqueFd>(std::move(memfd));
  if (::ftruncate(region.memfd(), static_cast<off_t>(length)) != 0)
    throw std::system_error(errno, std::generic_category(), "ftruncate of a shared region");
  // A region that shrank under a peer's mapping would fault the peer, and
  // peers map only regions sealed against it.
  if (::fcntl(region.memfd(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    throw std::system_error(errno, std::generic_category(), "fcntl(F_ADD_SEALS) of a shared region");
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, region.memfd(), 0);
  if (address == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap of a shared region");
  // Set only once mmap has succeeded, so release() never unmaps MAP_FAILED.
  region.address_ = address;
  region.length_ = length;
  memory::SharedMemoryRegistry::addShared(address, length, region.memfd_, 0);
  return region;
}

}  // namespace quarn::xpc
