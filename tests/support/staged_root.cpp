/*
 * Turns two paths fixed at build time into files of the build tree, and copies the staged root for
 * tests that modify it.
 */
#include "tests/support/staged_root.h"

#include <stdexcept>
#include <string>

#include "tests/support/build_tree.h"

namespace quarn::testing {

std::filesystem::path stagedRoot() { return builtFile(QUARN_STAGED_ROOT); }
std::filesystem::path developmentAnchorKey() { return builtFile(QUARN_DEVELOPMENT_ANCHOR_KEY); }

StagedRootCopy::StagedRootCopy() : folder_("quarn-staged-root") {
  std::error_code error;
  // Symbolic links stay links; modes travel with the files.
  std::filesystem::copy(stagedRoot(), path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                        error);
  // folder_ is already constructed here, so throwing still removes a partial copy.
  if (error) throw std::runtime_error("copying the staged root " + stagedRoot().string() + ": " + error.message());
}

void StagedRootCopy::openToAllUsers() const {
  std::error_code error;
  // Replaces the mode of the top folder only; everything below keeps the mode it was copied with.
  std::filesystem::permissions(path(), std::filesystem::perms(0755), error);
  if (error) throw std::runtime_error("opening " + path().string() + " to all users: " + error.message());
}

}  // namespace quarn::testing
