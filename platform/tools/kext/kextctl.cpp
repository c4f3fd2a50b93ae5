// kextctl: the kernel-extension tools and settings of the system root.
//
//   kextctl list                          loaded extensions: identifier, version, path
//   kextctl load <bundle>                 prints the return code
//   kextctl unload <identifier>           prints the return code
//   kextctl sysctl <name>[=<value>]       reads or writes a 32-bit kernel setting
//   kextctl vfs <type> on|off             registers or withdraws a file-system type
//   kextctl refuse load|unload <code>|none
//
// Exit status 0 when the operation succeeded, 1 when it failed, 2 for a
// command line it does not take.

#include <cstdint>
#include <iostream>
#include <string>

#include "platform/tools/kext/kext_manager.h"

namespace {

using namespace quarn;

int usage() {
  std::cerr << "usage: kextctl list | load <bundle> | unload <identifier> | sysctl <name>[=<value>] | "
               "vfs <type> on|off | refuse load|unload <code>|none\n";
  return 2;
}

std::int32_t parseCode(const std::string& text) { return static_cast<std::int32_t>(std::stoll(text, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  try {
    if (verb == "list" && argc == 2) {
      for (const auto& [identifier, extension] : kext::loadedExtensions()) {
        std::cout << identifier << "\t" << extension.version.value_or("-") << "\t" << extension.path << "\n";
      }
      return 0;
    }
    if (verb == "load" && argc == 3) {
      std::int32_t code = kext::loadExtension(argv[2]);
      std::cout << code << "\n";
      return code == 0 ? 0 : 1;
    }
    if (verb == "unload" && argc == 3) {
      std::int32_t code = kext::unloadExtension(argv[2]);
      std::cout << code << "\n";
      return code == 0 ? 0 : 1;
    }
    if (verb == "sysctl" && argc == 3) {
      std::string setting = argv[2];
      auto equals = setting.find('=');
      if (equals == std::string::npos) {
        auto value = kext::readSetting(setting);
        if (!value) {
          std::cerr << "kextctl: unknown setting " << setting << "\n";
          return 1;
        }
        std::cout << setting << ": " << *value << "\n";
        return 0;
      }
      return kext::writeSetting(setting.substr(0, equals), parseCode(setting.substr(equals + 1))) ? 0 : 1;
    }
    if (verb == "vfs" && argc == 4) {
      std::string state = argv[3];
      if (state != "on" && state != "off") return usage();
      kext::setFileSystemTypeRegistered(argv[2], state == "on");
      return 0;
    }
    if (verb == "refuse" && argc == 4) {
      std::string operation = argv[2], code = argv[3];
      if (operation != "load" && operation != "unload") return usage();
      kext::setRefusal(operation == "load" ? kext::Operation::load : kext::Operation::unload,
                       code == "none" ? std::nullopt : std::optional<std::int32_t>(parseCode(code)));
      return 0;
    }
  } catch (const std::exception& error) {
    std::cerr << "kextctl: " << verb << " failed: " << error.what() << "\n";
    return 1;
  }
  return usage();
}
