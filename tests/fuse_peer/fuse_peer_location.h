#pragma once
// Where the build put the scripted FUSE peer program (a generated source,
// so that no absolute path reaches the compiler's command lines).

namespace quarn::testing {
const char* fusePeerExecutable();
}
