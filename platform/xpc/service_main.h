#pragma once
// The service side of an XPC service, and transactions.
//
// serviceMain() takes the connection its client started it with, hands it to
// the handler and serves it; the process exits once that connection has ended
// and no transaction is open, since no one else can reach the service.

#include <functional>

#include "platform/xpc/connection.h"

namespace quarn::xpc {

// Never returns. Exits with status 78 when the process was not started as an
// XPC service (no inherited connection).
[[noreturn]] void serviceMain(std::function<void(Connection)> connectionHandler);

// Open transactions keep an idle service alive.
void transactionBegin();
void transactionEnd();
long openTransactions();

}  // namespace quarn::xpc
