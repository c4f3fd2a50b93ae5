// A stand-in for the daemon's launch service that answers the three
// kernel-extension methods as its arguments say:
//   <check: loaded|invalid|notLoaded> <load: ok|bundleNotFound|bundleDamaged|
//   loadFailed:<code>|unloadFailed:<code>|initializingSystemInformationFailed>
//   <unload: ok|<code>> <file that receives the URL of each load>
// Says "ready" once it serves.
#include <cstdio>
#include <fstream>
#include <string>

#include "catalogue/client_factories.h"
#include "catalogue/daemon_methods.h"
#include "xpc/tests/server_peer.h"
#include "xpc/xpc_server.h"

using namespace quarn;
using namespace quarn::qnxpc;

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  const std::string check = argv[1], load = argv[2], unload = argv[3], record = argv[4];
  // Reads the number after the colon, or the whole text when there is none: find then gives npos,
  // and npos + 1 wraps to 0. So "loadFailed:5" gives 5 and "-603947007" gives itself.
  auto code = [](const std::string& text) { return static_cast<std::int32_t>(std::stoll(text.substr(text.find(':') + 1))); };
  auto dispatcher = XPCDispatcher::make();
  // The captures of a coroutine lambda stay in the closure, so the registered closure has to live
  // until the answer is complete. A check word other than the two tested gives notLoaded.
  dispatcher->registerMethod(XPCMethod::CheckKernelExtension::descriptor(), [check]() -> runtime::Async<KernelExtensionState> {
    if (check == "loaded") co_return KernelExtensionStates::loaded{"kx.quarn.filesystems.quarn", "5.1"};
    if (check == "invalid") co_return KernelExtensionStates::invalid{"kx.quarn.filesystems.quarn"};
    co_return KernelExtensionStates::notLoaded{};
  });
  dispatcher->registerMethod(
      XPCMethod::LoadKernelExtension::descriptor(),
      [load, record, code](URL url) -> runtime::Async<Outcome<void, LoadKernelExtensionError>> {
        // Written before the answer is chosen, so a refused load leaves its line as well;
        // appending keeps the URLs of earlier loads.
        std::ofstream(record, std::ios::app) << url.absoluteString() << "\n";
        using namespace LoadKernelExtensionErrors;
        if (load == "ok") co_return Outcome<void, LoadKernelExtensionError>();
        // Starts with the failure that has no test below, so it is also the answer to an unknown
        // word.
        LoadKernelExtensionError error = initializingSystemInformationFailed{};
        if (load == "bundleNotFound") error = bundleNotFound{};
        if (load == "bundleDamaged") error = bundleDamaged{};
        if (load.starts_with("loadFailed:")) error = loadFailed{code(load)};
        if (load.starts_with("unloadFailed:")) error = unloadFailed{code(load)};
        co_return tl::unexpected<LoadKernelExtensionError>(error);
      });
  dispatcher->registerMethod(XPCMethod::UnloadKernelExtension::descriptor(),
                             [unload, code]() -> runtime::Async<Outcome<void, UnloadKernelExtensionError>> {
                               // A default-made Outcome is success; anything but "ok" is read as a
                               // code, and text without a number makes stoll throw.
                               if (unload == "ok") co_return Outcome<void, UnloadKernelExtensionError>();
                               co_return tl::unexpected<UnloadKernelExtensionError>(
                                   UnloadKernelExtensionErrors::unloadFailed{code(unload)});
                             });
  // Made after the three methods are registered, so no request can meet a half-filled dispatcher.
  auto server = XPCServer::make(
      {XPCServer::Service::machService(std::string(XPCClients::daemonMachService), std::nullopt, dispatcher)});
  return qnxpc::testing::serveUntilEnded(server);
}
