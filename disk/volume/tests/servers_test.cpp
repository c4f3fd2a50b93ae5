// The disk client against the WebDAV servers people run, each mounted for
// real through the kernel: a tree copied in and out with cp, a file and a
// folder renamed, both removed, and after each step the server's own
// folder compared with what the tree should be.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "disk/volume/tests/apache_volume.h"
#include "platform/usfs/tests/kernel_fixture.h"
#include "tests/support/file_contents.h"

namespace quarn::disk::testing {
namespace {

namespace fs = std::filesystem;
using quarn::testing::DavServer;
using quarn::testing::DavServerKind;
using usfs::testing::runTool;
using namespace std::chrono_literals;

// Relative path -> contents; a folder is a path ending in "/".
using Tree = std::map<std::string, std::string>;

Tree treeAt(const fs::path& root) {
  Tree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename() == ".DAV") {  // Apache's property store
      it.disable_recursion_pending();
      continue;
    }
    auto relative = fs::relative(it->path(), root).string();
    if (it->is_directory())
      tree[relative + "/"] = "";
    else
      tree[relative] = quarn::testing::fileContents(it->path());
  }
  return tree;
}

void writeTree(const fs::path& root, const Tree& tree) {
  for (const auto& [path, contents] : tree) {
    if (path.back() == '/') {
      fs::create_directories(root / path);
    } else {
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path, std::ios::binary) << contents;
    }
  }
}

// Files reach the server when the kernel releases them, after the
// program's close returned: the server's folder is awaited.
Tree serverHolds(ApacheVolume& volume, const std::string& folder, const Tree& expected) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  auto held = treeAt(volume.serverPath(folder));
  while (held != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    held = treeAt(volume.serverPath(folder));
  }
  return held;
}

Tree sampleTree() {
  std::string block;
  for (int i = 0; block.size() < 300 * 1024; ++i) block += std::to_string(i * 7919) + ",";
  return {{"a.txt", "alpha\n"},
          {"empty", ""},
          {"x y+z.txt", "blank and plus\n"},
          {"sub/", ""},
          {"sub/b.bin", block},
          {"sub/deeper/", ""},
          {"sub/deeper/c.txt", "gamma\n"},
          {"hollow/", ""}};
}

// Every entry of `tree` below `from` moved below `to`.
Tree renamed(const Tree& tree, const std::string& from, const std::string& to) {
  Tree out;
  for (const auto& [path, contents] : tree) {
    if (path == from || path.rfind(from + (from.back() == '/' ? "" : "/"), 0) == 0)
      out[to + path.substr(from.size())] = contents;
    else
      out[path] = contents;
  }
  return out;
}

Tree without(const Tree& tree, const std::string& prefix) {
  Tree out;
  for (const auto& [path, contents] : tree)
    if (path.rfind(prefix, 0) != 0) out[path] = contents;
  return out;
}

// The npm registry's webdav-server ends its process at an If header of an
// untagged list, which goes with every write under a lock (the README's
// table): its tree is laid on the server's folder instead of copied in.
bool writesUnderLock(DavServerKind kind) { return kind != DavServerKind::npm; }

class Servers : public ::testing::TestWithParam<DavServerKind> {};

TEST_P(Servers, ATreeCopiedInAndOutRenamedAndRemoved) {
  if (const auto missing = usfs::testing::missingFuseFacility()) GTEST_SKIP() << *missing;
  if (!DavServer::available(GetParam())) GTEST_SKIP() << DavServer::installHint(GetParam());
  ApacheVolume volume(GetParam());
  if (const auto failure = volume.mount()) FAIL() << *failure << "\n" << volume.davServer().log();

  auto tree = sampleTree();
  auto local = volume.home() / "tree";
  writeTree(local, tree);
  if (writesUnderLock(GetParam())) {
    auto in = runTool({"/bin/cp", "-r", local.string(), volume.path("tree")}, 120s);
    ASSERT_EQ(in.status, 0) << in.error << volume.davServer().log();
    EXPECT_EQ(serverHolds(volume, "tree", tree), tree) << "copied in" << volume.davServer().log();
  } else {
    RecordProperty("copy_in", "not tested: the server ends at the If header of a write under a lock");
    writeTree(volume.serverPath("tree"), tree);
  }

  auto back = volume.home() / "back";
  auto out = runTool({"/bin/cp", "-r", volume.path("tree"), back.string()}, 120s);
  ASSERT_EQ(out.status, 0) << out.error;
  EXPECT_EQ(treeAt(back), tree) << "copied out";

  auto step = [&](const std::vector<std::string>& command, const Tree& expected, const char* what) {
    auto done = runTool(command, 60s);
    EXPECT_EQ(done.status, 0) << what << ": " << done.error << volume.davServer().log();
    EXPECT_EQ(serverHolds(volume, "tree", expected), expected) << what;
  };
  tree = renamed(tree, "a.txt", "a2.txt");
  step({"/bin/mv", volume.path("tree/a.txt"), volume.path("tree/a2.txt")}, tree, "file renamed");
  tree = renamed(tree, "sub/", "moved/");
  step({"/bin/mv", volume.path("tree/sub"), volume.path("tree/moved")}, tree, "folder renamed");
  tree = without(tree, "x y+z.txt");
  step({"/bin/rm", volume.path("tree/x y+z.txt")}, tree, "file removed");
  tree = without(tree, "moved/");
  step({"/bin/rm", "-r", volume.path("tree/moved")}, tree, "folder removed");
  EXPECT_EQ(treeAt(volume.path("tree")), tree) << "the volume shows what the server holds";
}

INSTANTIATE_TEST_SUITE_P(Each, Servers,
                         ::testing::Values(DavServerKind::apache, DavServerKind::nginx, DavServerKind::lighttpd,
                                           DavServerKind::rclone, DavServerKind::npm),
                         [](const auto& info) { return std::string(DavServer::name(info.param)); });

}  // namespace
}  // namespace quarn::disk::testing
