// The logger XPC service kx.quarn.app.xpcservice.logger.
#include "services/logger/logger_service.h"
#include "xpc/xpc_server.h"

int main() {
  using namespace quarn;
  auto dispatcher = qnxpc::XPCDispatcher::make();
  // Registered before run, so both methods exist when serving begins; the handlers hold the
  // service alive.
  logger::LoggerService::make()->registerMethods(*dispatcher);
  qnxpc::XPCService::run(dispatcher);
}
