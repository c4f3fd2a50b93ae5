#pragma once
// The whole contents of a file the tests read back (a server's log, a
// written file), as bytes; empty when the file cannot be opened.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quarn::testing {

inline std::string fileContents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace quarn::testing
