#pragma once
// What the daemon's tests share: the paths of the programs they start, a
// signing anchor of their own for the test's system root, tools installed
// at their path-table places, and the recording tool doubles
// (tool_double.cpp) with their calls. Each test runs in a system root of its
// own, so nothing one test leaves there (a loaded kernel extension, a
// Volumes folder, tool records) meets the next, whatever their order.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/codesign/signing_key.h"
#include "platform/system/system_paths.h"
#include "tests/support/private_system_root.h"

namespace quarn::daemon::testing {

// Built programs, given to the tests at run time.
std::filesystem::path toolDoubleProgram();
std::filesystem::path diskImageProgram();
std::filesystem::path daemonProgram();
std::filesystem::path daemonClientProgram();

inline constexpr const char* team = "Q8V2LZ7HKN";

class DaemonFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Copies `program` to the tool's place in the system root; signs the copy
  // when an identifier is given.
  std::filesystem::path installTool(system::SystemPath tool, const std::filesystem::path& program,
                                    const std::optional<std::string>& identifier = std::nullopt,
                                    const std::string& signingTeam = team);
  // The recording double as launchctl and mount (signed as the local module
  // build, so that it may ask the daemon service for its server).
  void installToolDoubles();
  void setToolStatus(const std::string& tool, int status);
  void enableToolFeature(const std::string& file);  // "launchctl.exec", "mount.discover"
  std::vector<nlohmann::json> toolCalls() const;
  std::vector<nlohmann::json> toolCalls(const std::string& tool) const;

  void sign(const std::filesystem::path& code, const std::string& identifier, const std::string& signingTeam = team);

  std::filesystem::path root() const { return system::systemRoot(); }
  const std::filesystem::path& doubles() const { return doubles_; }

private:
  std::optional<quarn::testing::PrivateSystemRoot> root_;
  std::filesystem::path doubles_;
  std::optional<codesign::SigningKey> anchor_;
};

// Skips the test unless it runs as root.
#define QUARN_REQUIRE_ROOT()                                   \
  do {                                                         \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";        \
  } while (false)

}  // namespace quarn::daemon::testing
