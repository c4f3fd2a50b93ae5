#include <gtest/gtest.h>

#include "platform/codesign/requirement.h"

namespace quarn::codesign {
namespace {

TEST(Requirement, EvaluatesAnchorIdentifierAndTeam) {
  const SigningFacts anchored{"kx.quarn.daemon", "TEAM1", true};
  const SigningFacts foreign{"kx.quarn.daemon", "TEAM1", false};
  struct Case {
    const char* text;
    bool anchoredResult;
    bool foreignResult;
  };
  const Case cases[] = {
      {"anchor apple generic", true, false},
      {"anchor apple", true, false},
      {R"(identifier "kx.quarn.daemon")", true, true},
      {R"(identifier = kx.quarn.daemon)", true, true},
      {R"(identifier "kx.quarn.other")", false, false},
      {R"(certificate leaf[subject.OU] = "TEAM1")", true, true},
      {R"(cert leaf [ subject.OU ] TEAM2)", false, false},
      {R"(anchor apple generic and identifier "kx.quarn.daemon" and certificate leaf[subject.OU] = "TEAM1")", true, false},
      {R"(anchor apple generic or identifier "kx.quarn.daemon")", true, true},
      {R"(!anchor apple generic)", false, true},
      {R"(identifier "x" or (anchor apple generic and identifier "kx.quarn.daemon"))", true, false},
      {R"(identifier "a\"b" or identifier "kx.quarn.daemon")", true, true},
  };
  for (const auto& c : cases) {
    auto requirement = Requirement::compile(c.text);
    ASSERT_TRUE(requirement) << c.text << ": " << requirement.error();
    EXPECT_EQ(requirement->isSatisfiedBy(anchored), c.anchoredResult) << c.text;
    EXPECT_EQ(requirement->isSatisfiedBy(foreign), c.foreignResult) << c.text;
  }
  // An empty team never matches, not even an empty requirement string.
  EXPECT_FALSE(Requirement::compile(R"(certificate leaf[subject.OU] = "")")->isSatisfiedBy({"x", "", true}));
}

TEST(Requirement, SyntaxErrorsAreRefused) {
  for (const char* text : {"", "anchor", "anchor google", "identifier", "identifier \"open", "certificate leaf[subject.CN] = x",
                           "anchor apple generic and", "anchor apple generic identifier x", "(anchor apple", "identifier x;",
                           "info[CFBundleVersion] = 1", "anchor apple generic )"}) {
    EXPECT_FALSE(Requirement::compile(text)) << text;
  }
}

}  // namespace
}  // namespace quarn::codesign
