#pragma once
// The installer service: one method, "install", which puts the privileged
// helpers and then the file-system module builds in place and answers the
// identifiers of what failed. It serves only the application that started it
// (an XPC service is reachable through its starter's socket alone).

#include <memory>

#include "catalogue/installer_logger_methods.h"
#include "platform/runtime/async.h"
#include "services/installer/install_environment.h"
#include "xpc/xpc_dispatcher.h"

namespace quarn::installer {

// Bit 1: the privileged helpers; bit 2 (from system version 15.4): the
// file-system extensions; other bits are ignored. Failures never end a
// request early: helpers first, extensions second, whatever the first did.
runtime::Async<qnxpc::Outcome<void, qnxpc::XPCMethod::Install::Failure>> install(
    qnxpc::XPCMethod::Install::Input input, const InstallEnvironment& environment);

// Registers "install" on the dispatcher; `environment` must outlive it.
void registerInstallMethod(qnxpc::XPCDispatcher& dispatcher, std::shared_ptr<const InstallEnvironment> environment);

}  // namespace quarn::installer
