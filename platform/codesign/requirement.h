#pragma once
// Code requirements: a small language over what a signature says.
//
//   anchor apple generic           signed by the system's anchor key ("anchor apple" alike)
//   identifier "kx.quarn.daemon"   the signed identifier ('=' optional)
//   certificate leaf[subject.OU] = "TEAM"   the signed team ("cert" alike)
//   info [CFBundleIdentifier] = "kx.quarn.x"    a string of the code's information
//                                  dictionary; a trailing * ("kx.quarn."*) matches
//                                  every string that begins with the text
//   a and b, a or b, !a, ( a )     ('and' binds tighter than 'or')
//
// Strings are quoted (with \" and \\ escapes) or bare words. Anything else is a
// syntax error: compile() refuses the whole text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/bundle/property_list.h"

namespace quarn::codesign {

// What a valid signature vouches for.
struct SigningFacts {
  std::string identifier;
  std::string team;
  bool signedByAnchor = false;
  // The information dictionary that the signature covers: a bundle's
  // Info.plist, or the one built into a bare executable.
  bundle::PropertyList info{};
};

class Requirement {
public:
  struct Node;

  // The requirement, or the syntax error's description.
  static tl::expected<Requirement, std::string> compile(std::string_view text);

  bool isSatisfiedBy(const SigningFacts& facts) const;
  const std::string& text() const { return text_; }

private:
  Requirement(std::string text, std::shared_ptr<const Node> root) : text_(std::move(text)), root_(std::move(root)) {}
  std::string text_;
  std::shared_ptr<const Node> root_;
};

}  // namespace quarn::codesign
