#pragma once
// The identity of a FUSE node: its node id and the generation that goes with
// it. The key of the item store, and (in this order) the lock order of items.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quarn::fsmodule {

struct NodeIdentifier {
  std::uint64_t identifier = 0;
  std::uint64_t generation = 0;

  // Identifier first, then generation, both unsigned.
  friend constexpr auto operator<=>(const NodeIdentifier&, const NodeIdentifier&) = default;

  // "5@0": how log lines of the module show a node.
  std::string debugDescription() const { return std::to_string(identifier) + "@" + std::to_string(generation); }

  constexpr bool isRoot() const { return identifier == 1 && generation == 0; }
};

inline constexpr NodeIdentifier kRootNodeIdentifier{1, 0};

}  // namespace quarn::fsmodule

template <>
struct std::hash<quarn::fsmodule::NodeIdentifier> {
  std::size_t operator()(const quarn::fsmodule::NodeIdentifier& node) const noexcept {
    std::size_t seed = std::hash<std::uint64_t>{}(node.identifier);
    return seed ^ (std::hash<std::uint64_t>{}(node.generation) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};
