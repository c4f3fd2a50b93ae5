#pragma once
// The host's receiver of directory entries during an enumeration.

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/fskit/file_name.h"
#include "platform/fskit/item_attributes.h"
#include "platform/fskit/values.h"

namespace quarn::fskit {

class FSDirectoryEntryPacker {
public:
  virtual ~FSDirectoryEntryPacker() = default;
  // Answers false when it takes no more entries; the refused entry is not
  // packed. `attributes` is null when the enumeration provides none.
  virtual bool packEntry(const FSFileName& name, FSItemType itemType, FSItemID itemID, FSDirectoryCookie nextCookie,
                         const FSItemAttributes* attributes) = 0;
};

// A packer that keeps what it is given, up to a number of entries.
class FSCollectingDirectoryEntryPacker final : public FSDirectoryEntryPacker {
public:
  struct Entry {
    FSFileName name;
    FSItemType itemType;
    FSItemID itemID;
    FSDirectoryCookie nextCookie;
    std::optional<FSItemAttributes> attributes;
  };

  explicit FSCollectingDirectoryEntryPacker(std::size_t capacity = SIZE_MAX) : capacity_(capacity) {}

  bool packEntry(const FSFileName& name, FSItemType itemType, FSItemID itemID, FSDirectoryCookie nextCookie,
                 const FSItemAttributes* attributes) override {
    if (entries_.size() >= capacity_) return false;
    entries_.push_back({name, itemType, itemID, nextCookie,
                        attributes ? std::optional<FSItemAttributes>(*attributes) : std::nullopt});
    return true;
  }

  const std::vector<Entry>& entries() const { return entries_; }

private:
  std::size_t capacity_;
  std::vector<Entry> entries_;
};

}  // namespace quarn::fskit
