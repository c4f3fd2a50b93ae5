// hdiutil: the disk-image tool of the system root, on the kernel's loop
// devices. What it supports:
//
//   hdiutil create -size <bytes>[b|k|m|g] -layout NONE [--] <image>
//   hdiutil attach -nomount [--] <image>     prints the device node, /dev/disk<N>
//   hdiutil info [-plist]                    lists attached images
//   hdiutil detach [--] <disk<N> | /dev/disk<N>>
//
// Exit status 0 on success, 1 when the operation failed (with a message on
// standard error), 2 for a command line it does not take.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle/property_list.h"
#include "platform/tools/hdiutil/loop_devices.h"

namespace {

using namespace quarn;

// Returns the exit status, so a caller can refuse a command line with a single `return
// usage(...)`.
int usage(const std::string& why) {
  std::cerr << "hdiutil: " << why << "\nusage: hdiutil create -size <size> -layout NONE <image> | attach -nomount "
               "<image> | info [-plist] | detach <device>\n";
  return 2;
}

// Reads decimal digits and then at most one lower-case unit letter, in powers of 1024: "64m" gives
// 64 * 1048576 = 67108864. Nothing comes back for an empty text, a missing number, any other
// ending such as "mb", or a result that does not fit in 64 bits.
std::optional<std::uint64_t> parseSize(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t index = 0;
  for (; index < text.size() && text[index] >= '0' && text[index] <= '9'; ++index) {
    // Keeps value * 10 + 9 in range whatever the next digit is. The largest value let through is
    // 1844674407370955160, which grows to at most 18446744073709551609.
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[index] - '0');
  }
  if (index == 0) return std::nullopt;
  std::string unit = text.substr(index);
  std::uint64_t scale = 1;
  if (unit == "" || unit == "b") scale = 1;
  else if (unit == "k") scale = 1ull << 10;
  else if (unit == "m") scale = 1ull << 20;
  else if (unit == "g") scale = 1ull << 30;
  else return std::nullopt;
  // Compared by division, since the product itself could wrap around to a small size.
  if (value > UINT64_MAX / scale) return std::nullopt;
  return value * scale;
}

// Options (name -> value, or "" for a flag) and operands after them; "--"
// ends the options.
struct Parsed {
  // Kept in command-line order with repeats, so for a repeated -size the last one decides.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
};

// Splits the arguments without judging them: an option not listed in `valued` is stored as a flag,
// and run() refuses the ones it does not know. Options may also follow operands, and a lone "-" is
// an operand. The result is empty only when an option in `valued` comes last with no value after
// it.
std::optional<Parsed> parse(const std::vector<std::string>& arguments, const std::vector<std::string>& valued) {
  Parsed parsed;
  bool operandsOnly = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!operandsOnly && argument == "--") {
      operandsOnly = true;
    } else if (!operandsOnly && argument.size() > 1 && argument[0] == '-') {
      bool takesValue = std::find(valued.begin(), valued.end(), argument) != valued.end();
      if (takesValue && i + 1 >= arguments.size()) return std::nullopt;
      // The value is taken as it stands, even if it begins with a dash, and the index moves past
      // it. With -size valued, "-size 64m a.img" gives one option pair and the operand a.img.
      parsed.options.emplace_back(argument, takesValue ? arguments[++i] : "");
    } else {
      parsed.operands.push_back(argument);
    }
  }
  return parsed;
}

// Each verb checks its whole command line before it acts, so when usage() supplies the status no
// image has been created and no device attached or detached.
int run(const std::string& verb, const std::vector<std::string>& arguments) {
  if (verb == "create") {
    auto parsed = parse(arguments, {"-size", "-layout"});
    if (!parsed || parsed->operands.size() != 1) return usage("create takes one image");
    std::optional<std::uint64_t> size;
    for (const auto& [name, value] : parsed->options) {
      // A size that cannot be read leaves `size` empty and ends in the same message as a missing
      // -size.
      if (name == "-size") size = parseSize(value);
      else if (name == "-layout" && value != "NONE") return usage("only -layout NONE is supported");
      else if (name != "-layout") return usage("unknown option " + name);
    }
    if (!size) return usage("create needs -size");
    hdiutil::createImage(parsed->operands[0], *size);
    std::cout << "created: " << parsed->operands[0] << "\n";
    return 0;
  }
  if (verb == "attach") {
    auto parsed = parse(arguments, {});
    if (!parsed || parsed->operands.size() != 1) return usage("attach takes one image");
    bool noMount = false;
    for (const auto& [name, value] : parsed->options) {
      if (name == "-nomount") noMount = true;
      else return usage("unknown option " + name);
    }
    // The flag is required rather than assumed, so a caller expecting a mounted volume gets an
    // error instead of a bare device.
    if (!noMount) return usage("images can only be attached with -nomount");
    std::cout << "/dev/" << hdiutil::attachImage(parsed->operands[0]) << "\n";
    return 0;
  }
  if (verb == "info") {
    auto parsed = parse(arguments, {});
    if (!parsed || !parsed->operands.empty()) return usage("info takes no operands");
    bool plist = false;
    for (const auto& [name, value] : parsed->options) {
      if (name == "-plist") plist = true;
      else return usage("unknown option " + name);
    }
    // Filled only for -plist, as the plain listing is printed while the loop runs.
    bundle::PropertyList::Array images;
    for (const auto& attached : hdiutil::attachedImages()) {
      if (!plist) {
        std::cout << "================================================\nimage-path      : " << attached.image.string()
                  << "\n/dev/" << attached.bsdName << "\n";
        continue;
      }
      bundle::PropertyList::Dictionary entity{{"dev-entry", "/dev/" + attached.bsdName}};
      images.push_back(bundle::PropertyList::Dictionary{
          {"image-path", attached.image.string()},
          {"system-entities", bundle::PropertyList::Array{bundle::PropertyList(entity)}}});
    }
    // Printed even when nothing is attached, so a reader of the property list finds an empty
    // "images" array rather than no output.
    if (plist) std::cout << bundle::xmlPropertyList(bundle::PropertyList::Dictionary{{"images", images}});
    return 0;
  }
  if (verb == "detach") {
    auto parsed = parse(arguments, {});
    // With no options taken, any argument starting with a dash is refused unless "--" comes before
    // it.
    if (!parsed || parsed->operands.size() != 1 || !parsed->options.empty()) return usage("detach takes one device");
    hdiutil::detachDevice(parsed->operands[0]);
    std::cout << "\"" << parsed->operands[0] << "\" ejected.\n";
    return 0;
  }
  return usage("unknown verb " + verb);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first: argv[1] and the range starting at argv + 2 need at least one argument. With a
  // verb alone that range is empty.
  if (argc < 2) return usage("no verb");
  std::vector<std::string> arguments(argv + 2, argv + argc);
  // Turns an exception from the work into a message and status 1, apart from the 2 that run()
  // returns for a bad command line.
  try {
    return run(argv[1], arguments);
  } catch (const std::exception& error) {
    std::cerr << "hdiutil: " << argv[1] << " failed: " << error.what() << "\n";
    return 1;
  }
}
