#pragma once
// The host's handle on one item of a volume. Modules subclass it; the host
// holds the objects a module hands out and gives the very same objects back
// in later calls, so items are compared by identity.

#include <memory>

namespace quarn::fskit {

class FSItem : public std::enable_shared_from_this<FSItem> {
public:
  FSItem(const FSItem&) = delete;
  FSItem& operator=(const FSItem&) = delete;
  virtual ~FSItem() = default;

protected:
  // Only subclasses make items; the host never makes a bare one.
  FSItem() = default;
};

using FSItemRef = std::shared_ptr<FSItem>;

}  // namespace quarn::fskit
