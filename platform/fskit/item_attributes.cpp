/*
 * Moves one attribute at a time between attribute sets, value and validity bit together, leaving
 * the target's other properties and its validity period untouched.
 */
#include "platform/fskit/item_attributes.h"

namespace quarn::fskit {

void FSItemAttributes::copyAttribute(FSItemAttribute attribute, const FSItemAttributes& source) {
  // An empty mask, or one naming several attributes, changes nothing, since each case below
  // matches a single bit.
  if (attribute.count() != 1) return;
  if (!source.isValid(attribute)) {
    // Only the bit is cleared: the old value stays in values_ and its getter still returns it, so
    // readers must ask isValid() first.
    valid_.remove(attribute);
    return;
  }
  Values& to = values_;
  const Values& from = source.values_;
  switch (attribute.rawValue) {
    case FSItemAttribute::type.rawValue: to.type = from.type; break;
    case FSItemAttribute::mode.rawValue: to.mode = from.mode; break;
    case FSItemAttribute::linkCount.rawValue: to.linkCount = from.linkCount; break;
    case FSItemAttribute::uid.rawValue: to.uid = from.uid; break;
    case FSItemAttribute::gid.rawValue: to.gid = from.gid; break;
    case FSItemAttribute::flags.rawValue: to.flags = from.flags; break;
    case FSItemAttribute::size.rawValue: to.size = from.size; break;
    case FSItemAttribute::allocSize.rawValue: to.allocSize = from.allocSize; break;
    case FSItemAttribute::fileID.rawValue: to.fileID = from.fileID; break;
    case FSItemAttribute::parentID.rawValue: to.parentID = from.parentID; break;
    case FSItemAttribute::accessTime.rawValue: to.accessTime = from.accessTime; break;
    case FSItemAttribute::modifyTime.rawValue: to.modifyTime = from.modifyTime; break;
    case FSItemAttribute::changeTime.rawValue: to.changeTime = from.changeTime; break;
    case FSItemAttribute::birthTime.rawValue: to.birthTime = from.birthTime; break;
    case FSItemAttribute::backupTime.rawValue: to.backupTime = from.backupTime; break;
    case FSItemAttribute::addedTime.rawValue: to.addedTime = from.addedTime; break;
    case FSItemAttribute::supportsLimitedXAttrs.rawValue: to.supportsLimitedXAttrs = from.supportsLimitedXAttrs; break;
    case FSItemAttribute::inhibitKernelOffloadedIO.rawValue:
      to.inhibitKernelOffloadedIO = from.inhibitKernelOffloadedIO;
      break;
    case FSItemAttribute::deviceNumber.rawValue: to.deviceNumber = from.deviceNumber; break;
    // Returns instead of breaking, so that the insert below cannot mark a bit valid that has no
    // value behind it.
    default: return;  // not an attribute bit
  }
  // Reached only once a value has been copied; a new attribute therefore needs its own case above,
  // or copying it does nothing.
  valid_.insert(attribute);
}

}  // namespace quarn::fskit
