/*
 * Construction, guarded state, diagnostic identity and log text of the items. The state accessors
 * and the generation counter only log when the running task lacks the item lock and then carry on,
 * so callers must take it first through withLocks. The debug identity has its own lock instead,
 * which lets debugDescription run without the item lock, as assertLocked needs when it reports a
 * violation.
 */
#include "fsmodule/item/item.h"

#include <fmt/format.h>

#include "fsmodule/common/module_log.h"

namespace quarn::fsmodule {

Item::Item(NodeIdentifier nodeID, fskit::FSItemType type, const time::Clock& clock)
    : nodeID(nodeID), type(type), clock_(clock) {}

Item::~Item() = default;

FileItem::FileItem(NodeIdentifier nodeID, fskit::FSItemType type, const time::Clock& clock)
    : Item(nodeID, type, clock) {}

DirectoryItem::DirectoryItem(NodeIdentifier nodeID, const time::Clock& clock)
    : Item(nodeID, fskit::FSItemType::directory, clock) {}

Item::State Item::state() const {
  assertLocked(LockModeValue::reading, "state");
  return state_;
}

void Item::setState(State state) {
  assertLocked(LockModeValue::writing, "state");
  state_ = state;
}

std::optional<Item::DebugIdentity> Item::debugIdentity() const {
  // Hands out a copy, so the caller can format it after the inner lock is released.
  return debugIdentity_.withLock([](const std::optional<DebugIdentity>& identity) { return identity; });
}

void Item::setDebugIdentity(std::optional<DebugIdentity> identity) {
  debugIdentity_.withLock([&](std::optional<DebugIdentity>& stored) { stored = std::move(identity); });
}

void Item::incrementAttributeGeneration() {
  assertLocked(LockModeValue::reading, "incrementAttributeGeneration()");
  // The cached values stay in place, but their recorded generation no longer matches, so they
  // count as expired until the next fill. A read lock is enough because the counter is atomic and
  // the cache itself is not written.
  attributeGeneration_.fetch_add(1, std::memory_order_release);
}

namespace {

// A name as a quoted string literal: quotes, backslashes and control
// characters escaped with a backslash.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:X}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string describe(const std::optional<Item::DebugIdentity>& identity) {
  if (!identity) return "nil";
  switch (identity->kind) {
    case Item::DebugIdentity::Kind::unknown: return ".unknown";
    case Item::DebugIdentity::Kind::root: return ".root";
    case Item::DebugIdentity::Kind::entry:
      // An absent name prints as a bare nil, an entry really called nil as "nil" in quotes.
      return fmt::format(".entry(name: {}, parentID: {})", identity->name ? quoted(*identity->name) : "nil",
                         identity->parentID.rawValue);
  }
  return "nil";
}

}  // namespace

std::string Item::debugDescription() const {
  return fmt::format("{}(nodeID: {}, identity: {})", className(), nodeID.debugDescription(),
                     describe(debugIdentity()));
}

Item::EnumerationHandle::~EnumerationHandle() {
  if (fileHandle) fsModuleLog().error("Enumeration file handle leaked");
}

}  // namespace quarn::fsmodule
