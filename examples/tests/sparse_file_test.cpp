// memfs's file contents against a plain string of the same bytes, through
// writes and truncations that cross the runs its pages are kept in.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "examples/memfs/sparse_file.h"

namespace quarn::examples {
namespace {

constexpr std::uint64_t kPage = SparseFile::kPageSize;
constexpr std::uint64_t kRun = 64 * kPage;

struct Step {
  enum Kind { write, resize } kind;
  std::uint64_t offset;  // where a write starts, or the new size
  std::size_t length;    // of a write
};

TEST(SparseFile, ReadsWhatWasWrittenZerosInHolesAndHoldsOnlyWrittenPages) {
  const Step steps[] = {
      {Step::write, kRun - 10, 20},                 // across the first runs' border
      {Step::write, 3 * kRun + 5 * kPage, 3 * kPage},  // a run of its own, after a hole of runs
      {Step::write, 0, kRun + kRun / 2},            // a whole run and half of the next
      {Step::resize, kRun + 3 * kPage + 100, 0},    // into a run: its later pages go, the rest of the page is zeroed
      {Step::resize, 5 * kRun, 0},                  // grown again: zeros, no pages
      {Step::write, 4 * kRun - 1, 2},               // one byte each side of a border
      {Step::resize, 2 * kRun, 0},                  // exactly at a border
      {Step::write, kRun + 3 * kPage + 50, 100},    // into the page the first truncation cut
      {Step::resize, 0, 0},
      {Step::write, 7, 1},
  };
  SparseFile file;
  std::string model;
  std::set<std::uint64_t> pages;
  for (const Step& step : steps) {
    if (step.kind == Step::write) {
      std::string bytes(step.length, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (step.offset + i) % 26);
      file.write(step.offset, bytes.data(), bytes.size());
      if (model.size() < step.offset + bytes.size()) model.resize(step.offset + bytes.size(), '\0');
      model.replace(step.offset, bytes.size(), bytes);
      for (std::uint64_t page = step.offset / kPage; page <= (step.offset + step.length - 1) / kPage; ++page) pages.insert(page);
    } else {
      file.resize(step.offset);
      model.resize(step.offset, '\0');
      pages.erase(pages.lower_bound((step.offset + kPage - 1) / kPage), pages.end());
    }
    const std::string at = "after the step at " + std::to_string(step.offset);
    ASSERT_EQ(file.size(), model.size()) << at;
    EXPECT_EQ(file.pages(), pages.size()) << at;
    EXPECT_EQ(file.pagesMissing(0, model.size() + kRun), (model.size() + kRun + kPage - 1) / kPage - pages.size()) << at;
    std::string read(model.size(), 'x');
    file.read(0, read.size(), read.data());
    EXPECT_TRUE(read == model) << at;
  }
}

}  // namespace
}  // namespace quarn::examples
