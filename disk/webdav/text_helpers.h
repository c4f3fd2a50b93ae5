#pragma once
// ASCII text helpers shared by the header, cookie and challenge readers.

#include <string>
#include <string_view>

namespace quarn::disk {

std::string_view trimWhiteSpace(std::string_view text);
std::string asciiLower(std::string_view text);
bool equalIgnoringASCIICase(std::string_view a, std::string_view b);

}  // namespace quarn::disk
