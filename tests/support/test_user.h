#pragma once
// A real user for a test that needs another identity than root: made with
// useradd under a unique name (quarn-t-<pid>-<n>), without home folder or
// login shell, and deleted with userdel at the end. Needs root and useradd:
// check available() and skip with missingReason() otherwise.

#include <string>
#include <vector>
#include <sys/types.h>

namespace quarn::testing {

class TestUser {
public:
  static bool available();
  static std::string missingReason();

  // Throws std::runtime_error when useradd fails. `groups`: supplementary
  // groups the user is a member of (they must exist).
  explicit TestUser(const std::vector<std::string>& groups = {});
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Makes the group "admin" of the machine's administrators when there is
// none, and leaves it: removing it again could pull it from under a test
// that runs beside. Needs root; throws std::runtime_error when groupadd fails.
void ensureAdministratorGroup();

}  // namespace quarn::testing
