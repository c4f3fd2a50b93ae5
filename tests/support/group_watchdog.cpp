// Kills a process group once its standard input reaches end of file. The test
// process that starts it keeps the writing end, so a server started for a
// test (with every child it starts) never outlives the test, however the test
// ends. Usage: quarn_group_watchdog <process group>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const pid_t group = static_cast<pid_t>(std::atol(argv[1]));
  if (group <= 1) return 64;
  char byte;
  while (::read(0, &byte, 1) != 0 && errno == EINTR) {
  }
  ::kill(-group, SIGKILL);
  return 0;
}
