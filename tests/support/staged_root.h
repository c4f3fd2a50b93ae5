#pragma once
// The system root that the build staged (cmake/QuarnStaging.cmake), for tests
// that run the deliverables as installed. A test that changes a root works on
// a copy: StagedRootCopy copies the staged root into a temporary folder and
// removes it again. Link through quarn_uses_staged_root(<test target>).

#include <filesystem>

#include "tests/support/temporary_directory.h"

namespace quarn::testing {

// The root the build staged (never changed by tests).
std::filesystem::path stagedRoot();
// The private key of the root's development anchor: tests sign peers of
// their own with it, trusted by the root like the deliverables.
std::filesystem::path developmentAnchorKey();

class StagedRootCopy {
public:
  StagedRootCopy();
  const std::filesystem::path& path() const { return folder_.path(); }
  // Lets every user reach the copy (its temporary folder is root's alone),
  // for tests that run its programs as another user.
  void openToAllUsers() const;

private:
  TemporaryDirectory folder_;
};

}  // namespace quarn::testing
