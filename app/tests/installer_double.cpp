// A stand-in for the installer XPC service. It appends each request's input
// ("<components> <force>") to the file QUARN_TEST_INSTALL_RECORD names and
// answers as QUARN_TEST_INSTALL_ANSWER says: "ok", "failed:<id>,<id>..." (the
// method's failure; "failed:" lists none).
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "catalogue/installer_logger_methods.h"
#include "xpc/xpc_server.h"

using namespace quarn;
using namespace quarn::qnxpc;

int main() {
  const char* answerSetting = std::getenv("QUARN_TEST_INSTALL_ANSWER");
  const char* recordSetting = std::getenv("QUARN_TEST_INSTALL_RECORD");
  const std::string answer = answerSetting ? answerSetting : "ok";
  const std::string record = recordSetting ? recordSetting : "/dev/null";
  auto dispatcher = XPCDispatcher::make();
  dispatcher->registerMethod(
      XPCMethod::Install::descriptor(),
      [answer, record](XPCMethod::Install::Input input) -> runtime::Async<Outcome<void, XPCMethod::Install::Failure>> {
        std::ofstream(record, std::ios::app) << input.components.rawValue << " " << input.force << "\n";
        if (!answer.starts_with("failed:")) co_return Outcome<void, XPCMethod::Install::Failure>();
        std::vector<std::string> identifiers;
        std::istringstream list(answer.substr(7));
        for (std::string identifier; std::getline(list, identifier, ',');) identifiers.push_back(identifier);
        co_return tl::unexpected<XPCMethod::Install::Failure>(XPCMethod::Install::installingComponentsFailed{identifiers});
      });
  XPCService::run(dispatcher);
}
