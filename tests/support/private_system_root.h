#pragma once
// A system root of one test's own: a fresh folder beside the test program's
// root, made the process's root (and QUARN_SYSTEM_ROOT, for the programs the
// test starts) for as long as the object lives. What the test leaves there
// (tool records, the log store, the kernel-extension stand-in's state) goes
// with it, so no test sees what another left, whatever their order.
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temporary_directory.h"

namespace quarn::testing {

class PrivateSystemRoot {
public:
  PrivateSystemRoot();
  ~PrivateSystemRoot();
  PrivateSystemRoot(const PrivateSystemRoot&) = delete;
  PrivateSystemRoot& operator=(const PrivateSystemRoot&) = delete;
  const std::filesystem::path& path() const { return folder_.path(); }

private:
  TemporaryDirectory folder_{"quarn-root"};
  std::optional<std::string> previous_;  // QUARN_SYSTEM_ROOT before
};

}  // namespace quarn::testing
