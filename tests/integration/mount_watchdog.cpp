// Takes a test's mount down once the test is gone. The test keeps the
// writing end of this program's standard input; when that reaches end of
// file (the test ended, however: ctest kills a test at its time limit
// without running its clean-up) and more mounts are stacked on the mount
// point than before the test mounted, the top one is detached. A test that
// took its mount down itself leaves the count where it was, and nothing
// happens. Usage: quarn_mount_watchdog <mount point> <mounts before>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tests/support/kernel_mounts.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string mountPoint = argv[1];
  const auto before = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
  char byte;
  while (::read(0, &byte, 1) != 0 && errno == EINTR) {
  }
  if (quarn::testing::mountsStackedOn(mountPoint) > before) ::umount2(mountPoint.c_str(), MNT_DETACH);
  return 0;
}
