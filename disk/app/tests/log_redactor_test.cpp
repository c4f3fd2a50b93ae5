#include <gtest/gtest.h>

#include "disk/app/log_redactor.h"

namespace quarn::disk {
namespace {

TEST(LogRedaction, PasswordsUserInformationAndQueriesNeverReachTheLog) {
  const std::set<std::string> secrets = {"hunter22", "pw"};
  struct Case {
    std::string line;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"Can not connect : http://alice:hunter22@127.0.0.1:1/dav/ (refused)",
       "Can not connect : http://127.0.0.1:1/dav/ (refused)"},
      {"login https://sso.example/login?user=alice&pass=x#top done", "login https://sso.example/login?***#top done"},
      {"password hunter22 in plain text", "password *** in plain text"},
      {"a pw too short to tell", "a pw too short to tell"},
      {"plain line with / and ? and @", "plain line with / and ? and @"},
      {"two https://a@h/x?y=1 and http://b:c@k/", "two https://h/x?*** and http://k/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(redactLogLine(c.line, secrets), c.logged);
  }
}

}  // namespace
}  // namespace quarn::disk
