/*
 * Checks whole-buffer transfers through a pipe between two processes, then the errno values left
 * by the end of input and by a bad descriptor.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/system/fd_io.h"
#include "platform/system/unique_fd.h"

namespace quarn::system {
namespace {

TEST(FdIo, WholeBuffersAcrossAPipeAndTheEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  const std::string text(100'000, 'q');  // more than a pipe holds: the reads interleave
  std::string got(text.size(), '\0');
  pid_t child = ::fork();
  // _exit ends the child without running the test program's exit handlers.
  if (child == 0) _exit(writeAll(fds[1], text) ? 0 : 1);
  // The parent must drop its own write end, or the read past the text would block instead of
  // seeing the end.
  writer.reset();
  EXPECT_TRUE(readExactly(reader.get(), got.data(), got.size()));
  EXPECT_EQ(got, text);
  char more;
  EXPECT_FALSE(readExactly(reader.get(), &more, 1));
  EXPECT_EQ(errno, 0) << "the end of the input is no error";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(readExactly(-1, &more, 1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(writeAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace quarn::system
