#pragma once
#include <filesystem>
#include <string_view>

namespace quarn::testing {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TemporaryDirectory {
public:
  explicit TemporaryDirectory(std::string_view prefix = "quarn-test");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

}  // namespace quarn::testing
