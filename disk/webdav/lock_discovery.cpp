/*
 * Turns the XML of LOCK and PROPFIND answers into lock records, and keeps the state of a separate
 * per-path lock entry. A body is parsed, its lockdiscovery element is located in the way that fits
 * the answer, and the last activelock below it is copied field by field into the result. An empty
 * result comes with an error only when the XML did not parse; an answer without a lock sets none.
 */
#include "disk/webdav/lock_discovery.h"

namespace quarn::disk {
namespace {

// An element's text without the white space of an indented answer.
std::string textOf(const VQXMLDomNode& node) {
  if (!node.elementValue()) return {};
  std::string_view text = *node.elementValue();
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The first element called `name` anywhere below `node`, in document order.
const VQXMLDomNode* firstBelow(const VQXMLDomNode& node, std::string_view name) {
  const VQXMLDomNode* found = nullptr;
  walkBelow(node, [&](const VQXMLDomNode& element) {
    // The test on found keeps the first match even if the walk goes on to later elements.
    if (found == nullptr && element.elementName() == name) found = &element;
    return found == nullptr;
  });
  return found;
}

LockDiscovery readActiveLock(const VQXMLDomNode& activelock) {
  LockDiscovery lock;
  lock.isLock = true;
  for (const auto& field : childrenOf(activelock)) {
    const auto& name = field->elementName();
    if (name == "locktype") {
      // The value is the name of the child element, not its text: a locktype holding an empty
      // write element gives "write".
      for (const auto& kind : childrenOf(*field)) lock.locktype = kind->elementName();
    } else if (name == "lockscope") {
      for (const auto& scope : childrenOf(*field)) lock.lockscope = scope->elementName();
    } else if (name == "depth") {
      lock.depth = textOf(*field);
    } else if (name == "owner") {
      // Servers may wrap the owner in an href.
      const auto* href = field->findFirstName("href");
      // The owner's own text wins. Around a nested href it may be mere indentation, which textOf
      // reduces to nothing, so the href is read instead.
      lock.owner = textOf(*field);
      if (lock.owner.empty() && href) lock.owner = textOf(*href);
    } else if (name == "timeout") {
      lock.timeOut = textOf(*field);
    } else if (name == "locktoken") {
      for (const auto* href : field->findName("href")) lock.locktoken = textOf(*href);
    }
  }
  return lock;
}

// The last "activelock" below `node`; what lies inside an activelock is its own.
std::optional<LockDiscovery> lastActiveLock(const VQXMLDomNode& node) {
  std::optional<LockDiscovery> last;
  walkBelow(node, [&](const VQXMLDomNode& element) {
    if (element.elementName() != "activelock") return true;
    // Each further activelock overwrites the one before, so of two the second is returned.
    last = readActiveLock(element);
    return false;
  });
  return last;
}

// Hands back the whole parser, not just its root, so that callers hold the tree while they follow
// node pointers into it.
std::optional<VQXMLDomParser> parseBody(std::string_view body, ErrorOut error) {
  VQXMLDomParser parser;
  if (!parser.parse(body)) {
    setError(error, connectError(kErrorXMLParse, kListingParseFailure));
    return std::nullopt;
  }
  return parser;
}

}  // namespace

std::optional<LockDiscovery> LockDiscovery::createFromXmlNode(const VQXMLDomNode& node) {
  return lastActiveLock(node);
}

std::optional<LockDiscovery> LockDiscovery::createFromXmlFromLockbody(std::string_view body, ErrorOut error) {
  auto parser = parseBody(body, error);
  if (!parser) return std::nullopt;
  const auto* root = parser->rootElement();
  // firstBelow looks only beneath the node it is given, so the root itself is tested first.
  const auto* discovery = root->elementName() == "lockdiscovery" ? root : firstBelow(*root, "lockdiscovery");
  return discovery ? createFromXmlNode(*discovery) : std::nullopt;
}

std::optional<LockDiscovery> LockDiscovery::createFromXmlFromPropfindbody(std::string_view body, ErrorOut error) {
  auto parser = parseBody(body, error);
  if (!parser) return std::nullopt;
  const auto* discovery = parser->rootElement()->findFirstXName("response/propstat/prop/lockdiscovery");
  return discovery ? createFromXmlNode(*discovery) : std::nullopt;
}

LockInfo::LockInfo(std::string path, std::int32_t lockScope, std::uint32_t processID)
    : processID_(processID), lockScope_(lockScope), path_(std::move(path)) {}

// A server lock and a lock on another server exclude each other here. Switching off also drops the
// discovery record, whose token belongs to the lock that ended.
void LockInfo::setServerLock(bool on) {
  serverLock_ = on;
  if (on) {
    lockedAnotherServer_ = false;
  } else {
    lockDiscovery_.reset();
  }
}

// Switching on gives up the server lock and the process number but leaves the discovery record;
// switching off changes the flag alone.
void LockInfo::setLockedAnotherServer(bool on) {
  lockedAnotherServer_ = on;
  if (on) {
    serverLock_ = false;
    processID_ = 0;
  }
}

// Moves the count instead of copying it, so no use is counted twice: 2 and 3 become 5 and 0. The
// path, process number and discovery record of `other` are not taken over.
void LockInfo::marge(LockInfo& other) {
  count_ += other.count_;
  other.count_ = 0;
  serverLock_ = serverLock_ || other.serverLock_;
  lockedAnotherServer_ = lockedAnotherServer_ || other.lockedAnotherServer_;
}

}  // namespace quarn::disk
