// The installer XPC service kx.quarn.app.xpcservice.installer.
#include <memory>

#include "platform/xpc/code_signing_evaluator.h"
#include "services/installer/installer_service.h"
#include "xpc/xpc_server.h"

int main() {
  using namespace quarn;
  // The daemon's version is asked of a peer that must prove its signature.
  xpc::installCodeSigningEvaluator();
  auto dispatcher = qnxpc::XPCDispatcher::make();
  installer::registerInstallMethod(
      *dispatcher, std::make_shared<const installer::InstallEnvironment>(installer::InstallEnvironment::standard()));
  qnxpc::XPCService::run(dispatcher);
}
