#pragma once
// The ordered connection names behind the settings window's table
// (TDDataSource). Every column of a row shows its name. Main thread only.

#include <cstddef>
#include <string>
#include <vector>

namespace quarn::disk {

class TDDataSource {
public:
  std::vector<std::string> connectNames;

  void addName(const std::string& name) { connectNames.push_back(name); }
  // Out-of-range indices (negative, or the count and above) change nothing.
  void removeConnectNameAtIndex(long index) {
    if (index >= 0 && static_cast<std::size_t>(index) < connectNames.size()) {
      connectNames.erase(connectNames.begin() + index);
    }
  }
  // Removes the name at the index as above, then inserts the new one there
  // (an index one past the end appends; any other out-of-range index is ignored).
  void updateName(const std::string& name, long index) {
    removeConnectNameAtIndex(index);
    if (index >= 0 && static_cast<std::size_t>(index) <= connectNames.size()) {
      connectNames.insert(connectNames.begin() + index, name);
    }
  }
  std::size_t numberOfRows() const { return connectNames.size(); }
  std::string objectValue(std::size_t row) const { return row < connectNames.size() ? connectNames[row] : std::string(); }
};

}  // namespace quarn::disk
