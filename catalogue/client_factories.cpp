/*
 * Each factory pairs a service name with the signing requirement its peer must meet, and hands
 * both to XPCClient::session with no options set.
 */
#include "catalogue/client_factories.h"

namespace quarn::qnxpc::XPCClients {

std::string peerRequirement(std::string_view identifier) {
  std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
  text += teamIdentifier;
  text += "\" and identifier \"";
  text += identifier;
  text += "\"";
  return text;
}

// The Mach service name has a team prefix and an .xpc suffix that the signing identifier lacks, so
// the requirement uses daemonIdentifier; the other two factories use one string for both.
std::shared_ptr<XPCSession> daemon() {
  return XPCClient::session(XPCClient::MachService{std::string(daemonMachService)}, peerRequirement(daemonIdentifier),
                            XPCClient::Options::none());
}

std::shared_ptr<XPCSession> installer() {
  return XPCClient::session(XPCClient::XPCService{std::string(installerService)}, peerRequirement(installerService),
                            XPCClient::Options::none());
}

std::shared_ptr<XPCSession> logger() {
  return XPCClient::session(XPCClient::XPCService{std::string(loggerService)}, peerRequirement(loggerService),
                            XPCClient::Options::none());
}

}  // namespace quarn::qnxpc::XPCClients
