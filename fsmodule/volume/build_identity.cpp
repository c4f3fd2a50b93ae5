// Compiled once per build, with QN_FSMODULE_BUILD naming it.
#include "fsmodule/volume/build_identity.h"

#if !defined(QN_FSMODULE_BUILD_QUARN) && !defined(QN_FSMODULE_BUILD_QUARN_LOCAL)
#error "define QN_FSMODULE_BUILD_QUARN or QN_FSMODULE_BUILD_QUARN_LOCAL"
#endif

namespace quarn::fsmodule {

const BuildIdentity& moduleBuildIdentity() {
#if defined(QN_FSMODULE_BUILD_QUARN)
  return kQuarnBuild;
#else
  return kQuarnLocalBuild;
#endif
}

}  // namespace quarn::fsmodule
