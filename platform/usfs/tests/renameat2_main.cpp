// renameat2 for the tests: `usfs_renameat2 none|noreplace|exchange FROM TO`
// prints "ok", or the name of the error (for example "EEXIST") and exits 1.

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <cerrno>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s none|noreplace|exchange FROM TO\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  unsigned int flags = 0;
  if (mode == "noreplace") {
    flags = RENAME_NOREPLACE;
  } else if (mode == "exchange") {
    flags = RENAME_EXCHANGE;
  } else if (mode != "none") {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  if (::renameat2(AT_FDCWD, argv[2], AT_FDCWD, argv[3], flags) != 0) {
    std::printf("%s\n", strerrorname_np(errno));
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
