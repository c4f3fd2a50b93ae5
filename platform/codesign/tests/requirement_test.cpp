/*
 * Compiles requirement texts and evaluates them against hand-made facts, without keys or files.
 * The tables cover the terms and operators, the texts that must be refused, and comparisons with
 * the information dictionary.
 */
#include <gtest/gtest.h>

#include "platform/codesign/requirement.h"

namespace quarn::codesign {
namespace {

TEST(Requirement, EvaluatesAnchorIdentifierAndTeam) {
  // The two differ only in the anchor flag, so a row with different results for them depends on
  // the anchor term.
  const SigningFacts anchored{"kx.quarn.daemon", "TEAM1", true};
  const SigningFacts foreign{"kx.quarn.daemon", "TEAM1", false};
  struct Case {
    const char* text;
    bool anchoredResult;
    bool foreignResult;
  };
  // The rows vary one thing at a time: the optional equals sign, quotes and spaces, then the
  // operators. In the last row the escaped name matches neither set of facts; it must merely
  // parse, and the second term makes the row true.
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
    // Stops before a failed result is dereferenced, and names the row that failed.
    ASSERT_TRUE(requirement) << c.text << ": " << requirement.error();
    EXPECT_EQ(requirement->isSatisfiedBy(anchored), c.anchoredResult) << c.text;
    EXPECT_EQ(requirement->isSatisfiedBy(foreign), c.foreignResult) << c.text;
  }
  // An empty team never matches, not even an empty requirement string.
  EXPECT_FALSE(Requirement::compile(R"(certificate leaf[subject.OU] = "")")->isSatisfiedBy({"x", "", true}));
}

TEST(Requirement, SyntaxErrorsAreRefused) {
  // The texts fall into groups: a missing operand, an unknown word, an unclosed quote, bracket or
  // parenthesis, and extra text after a complete requirement. The last ones misplace the asterisk:
  // before the string, twice, or after an identifier, where no prefix match exists.
  for (const char* text : {"", "anchor", "anchor google", "identifier", "identifier \"open", "certificate leaf[subject.CN] = x",
                           "anchor apple generic and", "anchor apple generic identifier x", "(anchor apple", "identifier x;",
                           "anchor apple generic )", "info", "info CFBundleVersion = 1", "info [CFBundleVersion]",
                           "info [] = 1", "info [CFBundleVersion = 1", R"(info [CFBundleVersion] = *"1")",
                           R"(info [CFBundleVersion] = "1"**)", R"(identifier "kx.quarn."*)"}) {
    EXPECT_FALSE(Requirement::compile(text)) << text;
  }
}

TEST(Requirement, InfoComparesAStringOfTheInformationDictionary) {
  // The mount daemon's requirement for the kernel extension it loads.
  constexpr auto extension =
      R"(anchor apple generic and (certificate leaf[subject.OU] = "Q8V2LZ7HKN" or certificate leaf[subject.OU] = "Q8V2LZ7HKN") and info [CFBundleIdentifier] = "kx.quarn.filesystems.quarn."*)";
  // Anchor and team satisfy the extension requirement in advance, so the dictionary alone decides
  // those rows.
  auto facts = [](bundle::PropertyList::Dictionary info) {
    return SigningFacts{"kx.quarn.filesystems.quarn.fs", "Q8V2LZ7HKN", true, std::move(info)};
  };
  struct Case {
    const char* text;
    bundle::PropertyList::Dictionary info;
    bool satisfied;
  };
  // The prefix ends in a dot, so "quarn." itself matches with nothing after it, while "quarnfs"
  // does not. In the row with a bare 11*, the asterisk ends the word instead of joining it, and
  // "110" matches. An empty prefix matches even an empty string, but a missing key matches
  // nothing.
  const Case cases[] = {
      {extension, {{"CFBundleIdentifier", "kx.quarn.filesystems.quarn.fs"}}, true},
      {extension, {{"CFBundleIdentifier", "kx.quarn.filesystems.quarn."}}, true},
      {extension, {{"CFBundleIdentifier", "kx.quarn.filesystems.quarnfs"}}, false},
      {extension, {{"CFBundleIdentifier", "kx.quarn.filesystems"}}, false},
      {extension, {{"CFBundleName", "kx.quarn.filesystems.quarn.fs"}}, false},
      {extension, {}, false},
      {R"(info [CFBundleVersion] = "11")", {{"CFBundleVersion", "11"}}, true},
      {R"(info [CFBundleVersion] = "11")", {{"CFBundleVersion", "110"}}, false},  // no prefix without *
      {R"(info [CFBundleVersion] = "11")", {{"CFBundleVersion", 11}}, false},    // only strings compare
      {R"(info ["CFBundleVersion"] 11*)", {{"CFBundleVersion", "110"}}, true},
      {R"(info [CFBundleVersion] = ""*)", {{"CFBundleVersion", ""}}, true},
      {R"(!info [CFBundleVersion] = "1"*)", {{"CFBundleVersion", "2"}}, true},
  };
  for (const auto& c : cases) {
    auto requirement = Requirement::compile(c.text);
    ASSERT_TRUE(requirement) << c.text << ": " << requirement.error();
    // The dictionary is printed on failure because several rows share the same requirement text.
    EXPECT_EQ(requirement->isSatisfiedBy(facts(c.info)), c.satisfied) << c.text << " with " << bundle::xmlPropertyList(c.info);
  }
}

}  // namespace
}  // namespace quarn::codesign
