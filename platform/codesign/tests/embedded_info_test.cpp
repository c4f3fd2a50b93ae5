/*
 * Signs a copy of the running test program and checks that requirements see the dictionary built
 * into it. It then changes one byte of that dictionary in the signed copy and expects the same
 * code object to report a modification.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/bundle/elf_section.h"
#include "platform/bundle/embedded_property_list.h"
#include "platform/codesign/static_code.h"
#include "tests/support/temporary_directory.h"

// This test program carries tests/support/bare_program_info.plist as its
// embedded information dictionary; the tests sign copies of it.

namespace quarn::codesign {
namespace {

constexpr auto extensionRequirement =
    R"(anchor apple generic and certificate leaf[subject.OU] = "Q8V2LZ7HKN" and info [CFBundleIdentifier] = "kx.quarn.filesystems.quarn."*)";

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EmbeddedInfo, ASignedBareExecutableIsJudgedByItsEmbeddedDictionary) {
  testing::TemporaryDirectory dir("embedded-info");
  auto program = dir.path() / "program";
  std::filesystem::copy_file("/proc/self/exe", program);
  auto anchor = SigningKey::generate();
  auto code = StaticCode::create(program);
  ASSERT_TRUE(code);
  code->sign(anchor, "kx.quarn.tests.program", "Q8V2LZ7HKN");

  auto requirement = Requirement::compile(extensionRequirement);
  ASSERT_TRUE(requirement) << requirement.error();
  // Passing the anchor in makes the result independent of any key installed on the system.
  EXPECT_EQ(code->checkValidity(&*requirement, anchor.verifyingKey()), CodeStatus::valid);
  auto facts = code->signingFacts(anchor.verifyingKey());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->info.string("CFBundleIdentifier") ? *facts->info.string("CFBundleIdentifier") : "",
            "kx.quarn.filesystems.quarn.tests");
  auto other = Requirement::compile(R"(info [CFBundleIdentifier] = "kx.quarn.filesystems.other."*)");
  // The signature is still valid here, so only the differing prefix can cause the refusal.
  EXPECT_EQ(code->checkValidity(&*other, anchor.verifyingKey()), CodeStatus::requirementNotMet);

  // The dictionary is part of the signed bytes: editing it breaks the seal.
  auto section = bundle::readElfSection(program, bundle::infoPlistSection);
  ASSERT_TRUE(section);
  auto bytes = contents(program);
  auto at = std::search(bytes.begin(), bytes.end(), section->begin(), section->end());
  ASSERT_NE(at, bytes.end());
  // The search starts at the section because the literal in this test is itself part of the
  // program and could be found first.
  auto version = std::string_view(bytes).find("<string>11</string>", static_cast<std::size_t>(at - bytes.begin()));
  ASSERT_NE(version, std::string::npos);
  // "<string>" has 8 characters, so offset 9 is the second digit and 11 becomes 12. The file's
  // length stays the same, which keeps the appended statement findable.
  bytes[version + 9] = '2';
  std::ofstream(program, std::ios::binary | std::ios::trunc) << bytes;
  // Shows that the edited dictionary still parses, so the status below comes from the hash and not
  // from a broken file.
  EXPECT_EQ(*bundle::embeddedPropertyList(program, bundle::infoPlistSection)->find("CFBundleVersion"),
            bundle::PropertyList("12"));
  EXPECT_EQ(code->checkValidity(&*requirement, anchor.verifyingKey()), CodeStatus::modified);
}

}  // namespace
}  // namespace quarn::codesign
