// A child program for the process tests: reports through the result line as
// the mode in argv[1] says.

#include <cstdio>
#include <string>
#include <unistd.h>

#include "foundation/bundle_helpers.h"
#include "foundation/process_result.h"
#include "foundation/tests/result_child_types.h"
#include "platform/runtime/main.h"

using namespace quarn;
using namespace quarn::foundation;
using runtime::Async;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Ends normally without a result line, so the parent sees status 0 and nothing to decode.
  if (mode == "silent") return 0;
  if (mode == "abort") std::abort();
  // Doesn't return: noise goes on to the last branch below, so a valid success line follows this
  // text on the same output.
  if (mode == "noise") std::fputs("starting\n", stdout);
  if (mode == "status3") {
    encodeResult<void, test::ChildFailure>({});
    // _exit skips the flushing of stdio buffers, so it has to be done here.
    std::fflush(stdout);
    ::_exit(3);
  }
  return runtime::runMain([mode]() -> Async<int> {
    if (mode == "failure") {
      co_await perform<void, test::ChildFailure>([]() -> Async<void> {
        // perform turns this exception into the declared failure on the result line. The co_return
        // after it keeps the lambda a coroutine.
        throw test::ChildFailure(test::commandFailed{2});
        co_return;
      });
    } else if (mode == "large") {
      co_await perform<test::Mounted, Never>([]() -> Async<test::Mounted> { co_return test::Mounted{std::string(1 << 20, 'x')}; });
    } else if (mode == "executable") {
      co_await perform<test::Mounted, Never>([]() -> Async<test::Mounted> {
        co_return test::Mounted{CommandLine::executableURL().string()};
      });
    } else {
      // Handles success and noise, and also a missing or unknown mode.
      co_await perform<test::Mounted, test::ChildFailure>([]() -> Async<test::Mounted> {
        co_return test::Mounted{"/Volumes/a"};
      });
    }
    co_return 9;  // never reached: perform ends the process
  });
}
