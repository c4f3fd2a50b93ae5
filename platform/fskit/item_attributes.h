#pragma once
// Item attributes as the host and a module exchange them: every property
// has a validity bit, set when the property is written. Requests to get or
// set attributes are built on the same vocabulary.
//
// A module may also say how long, from the moment it hands them out, the
// attributes stay true (the rest of what its file system granted); the host
// then lets the kernel keep them that long and no longer. Attributes that
// do not say are kept for the host's own default.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

#include "platform/fskit/values.h"

namespace quarn::fskit {

class FSItemAttributes {
public:
  FSItemAttributes() = default;
  FSItemAttributes(const FSItemAttributes&) = default;
  FSItemAttributes& operator=(const FSItemAttributes&) = default;
  virtual ~FSItemAttributes() = default;

  // True when the one attribute given holds a value.
  bool isValid(FSItemAttribute attribute) const { return !attribute.isEmpty() && valid_.contains(attribute); }
  FSItemAttribute validAttributes() const { return valid_; }
  void invalidateAllProperties() { valid_ = FSItemAttribute(); }

  // How long the attributes stay true from now; nothing when not said.
  std::optional<std::chrono::nanoseconds> validity() const { return validity_; }
  void setValidity(std::chrono::nanoseconds value) { validity_ = std::max(value, std::chrono::nanoseconds::zero()); }

  // Copies the value of one attribute from `source`, valid or not (an invalid
  // source value leaves this attribute invalid).
  void copyAttribute(FSItemAttribute attribute, const FSItemAttributes& source);

  FSItemType type() const { return values_.type; }
  void setType(FSItemType value) { values_.type = value, mark(FSItemAttribute::type); }
  std::uint32_t mode() const { return values_.mode; }
  void setMode(std::uint32_t value) { values_.mode = value, mark(FSItemAttribute::mode); }
  std::uint32_t linkCount() const { return values_.linkCount; }
  void setLinkCount(std::uint32_t value) { values_.linkCount = value, mark(FSItemAttribute::linkCount); }
  std::uint32_t uid() const { return values_.uid; }
  void setUid(std::uint32_t value) { values_.uid = value, mark(FSItemAttribute::uid); }
  std::uint32_t gid() const { return values_.gid; }
  void setGid(std::uint32_t value) { values_.gid = value, mark(FSItemAttribute::gid); }
  std::uint32_t flags() const { return values_.flags; }
  void setFlags(std::uint32_t value) { values_.flags = value, mark(FSItemAttribute::flags); }
  std::uint64_t size() const { return values_.size; }
  void setSize(std::uint64_t value) { values_.size = value, mark(FSItemAttribute::size); }
  std::uint64_t allocSize() const { return values_.allocSize; }
  void setAllocSize(std::uint64_t value) { values_.allocSize = value, mark(FSItemAttribute::allocSize); }
  FSItemID fileID() const { return values_.fileID; }
  void setFileID(FSItemID value) { values_.fileID = value, mark(FSItemAttribute::fileID); }
  FSItemID parentID() const { return values_.parentID; }
  void setParentID(FSItemID value) { values_.parentID = value, mark(FSItemAttribute::parentID); }
  timespec accessTime() const { return values_.accessTime; }
  void setAccessTime(timespec value) { values_.accessTime = value, mark(FSItemAttribute::accessTime); }
  timespec modifyTime() const { return values_.modifyTime; }
  void setModifyTime(timespec value) { values_.modifyTime = value, mark(FSItemAttribute::modifyTime); }
  timespec changeTime() const { return values_.changeTime; }
  void setChangeTime(timespec value) { values_.changeTime = value, mark(FSItemAttribute::changeTime); }
  timespec birthTime() const { return values_.birthTime; }
  void setBirthTime(timespec value) { values_.birthTime = value, mark(FSItemAttribute::birthTime); }
  timespec backupTime() const { return values_.backupTime; }
  void setBackupTime(timespec value) { values_.backupTime = value, mark(FSItemAttribute::backupTime); }
  timespec addedTime() const { return values_.addedTime; }
  void setAddedTime(timespec value) { values_.addedTime = value, mark(FSItemAttribute::addedTime); }
  bool supportsLimitedXAttrs() const { return values_.supportsLimitedXAttrs; }
  void setSupportsLimitedXAttrs(bool value) {
    values_.supportsLimitedXAttrs = value, mark(FSItemAttribute::supportsLimitedXAttrs);
  }
  bool inhibitKernelOffloadedIO() const { return values_.inhibitKernelOffloadedIO; }
  void setInhibitKernelOffloadedIO(bool value) {
    values_.inhibitKernelOffloadedIO = value, mark(FSItemAttribute::inhibitKernelOffloadedIO);
  }

  std::uint32_t deviceNumber() const { return values_.deviceNumber; }
  void setDeviceNumber(std::uint32_t value) { values_.deviceNumber = value, mark(FSItemAttribute::deviceNumber); }

private:
  void mark(FSItemAttribute attribute) { valid_.insert(attribute); }

  struct Values {
    FSItemType type = FSItemType::unknown;
    std::uint32_t mode = 0, linkCount = 0, uid = 0, gid = 0, flags = 0;
    std::uint64_t size = 0, allocSize = 0;
    FSItemID fileID, parentID;
    timespec accessTime{}, modifyTime{}, changeTime{}, birthTime{}, backupTime{}, addedTime{};
    bool supportsLimitedXAttrs = false, inhibitKernelOffloadedIO = false;
    std::uint32_t deviceNumber = 0;
  };
  Values values_;
  FSItemAttribute valid_;
  std::optional<std::chrono::nanoseconds> validity_;
};

// The attributes the host wants back from a call.
class FSItemGetAttributesRequest {
public:
  FSItemGetAttributesRequest() = default;
  explicit FSItemGetAttributesRequest(FSItemAttribute wanted) : wantedAttributes(wanted) {}
  FSItemAttribute wantedAttributes;
};

// The attributes the host asks a module to change. The module marks each
// attribute it applied as consumed; the host learns from that which ones
// were applied.
class FSItemSetAttributesRequest : public FSItemAttributes {
public:
  FSItemAttribute consumedAttributes;

  bool wasAttributeConsumed(FSItemAttribute attribute) const {
    return !attribute.isEmpty() && consumedAttributes.contains(attribute);
  }
};

}  // namespace quarn::fskit
