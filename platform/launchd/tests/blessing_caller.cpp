// Asks launchd to bless the helper named on the command line, as a program
// in a bundle does; prints "ok" or the reason, exits 0 or 1.
#include <cstdio>

#include "platform/launchd/job_blessing.h"

int main(int argc, char** argv) {
  using namespace quarn::launchd;
  if (argc != 2) return 64;
  std::optional<Authorization> authorization;
  createAuthorization(authorization);
  std::optional<JobBlessingError> error;
  if (blessJob(systemLaunchdDomain, argv[1], authorization ? &*authorization : nullptr, error)) {
    std::puts("ok");
    return 0;
  }
  std::printf("%s\n", error ? error->what() : "no error");
  return 1;
}
