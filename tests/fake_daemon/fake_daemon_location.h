#pragma once
// Where the build put the fake daemon program (a generated source, so that
// no absolute path reaches the compiler's command lines).

namespace quarn::testing {
const char* fakeDaemonExecutable();
}
