/*
 * Holds the shared descriptor of the raw-dictionary mount method and turns a typed mount failure
 * into a reply code; the descriptor's failure type is Never, so failures travel as that code.
 */
#include "catalogue/mount_methods.h"

#include "platform/xpc/mount_record.h"

namespace quarn::qnxpc {

const XPCMethod::Descriptor<xpc::Object, xpc::Object, Never>& XPCMethod::Mount::descriptor() {
  // Never destroyed: pool tasks call and serve it during exit.
  static const auto& descriptor = *new Descriptor<xpc::Object, xpc::Object, Never>(xpc::MountRecord::methodName);
  return descriptor;
}

std::int64_t mountReplyCode(const MountError& error) {
  using namespace MountErrors;
  // Codes are written out, not taken from the variant's index, so reordering alternatives changes
  // nothing. One without a branch, such as `unknown`, gives -1.
  return std::visit(
      []<class Case>([[maybe_unused]] const Case& value) -> std::int64_t {
        if constexpr (std::is_same_v<Case, illegalArguments>) return 1;
        else if constexpr (std::is_same_v<Case, fileSystemExtensionNotFound>) return 2;
        else if constexpr (std::is_same_v<Case, fileSystemExtensionRequiresApproval>) return 3;
        else if constexpr (std::is_same_v<Case, activatingDeviceFailed>) return 4;
        else if constexpr (std::is_same_v<Case, initializingVolumeFailed>) return 5;
        else if constexpr (std::is_same_v<Case, creatingMountPointFailed>) return 6;
        else if constexpr (std::is_same_v<Case, mountCommandFailed>) {
          // The exit status itself is dropped: status{3} and status{32} both give 7.
          return std::holds_alternative<MountCommandErrors::status>(value._0) ? 7 : 8;
        } else return -1;
      },
      error);
}

}  // namespace quarn::qnxpc
