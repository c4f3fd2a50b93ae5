// quarn-codesign: makes anchor key pairs, signs bundles and executables with
// an anchor's private key, and checks signatures, so that the build can sign
// what it stages and tests can make anchors of their own.
//
//   quarn-codesign generate-anchor --private anchor-key.pem --public anchor.pem
//   quarn-codesign sign --key anchor-key.pem [--identifier ID] [--team TEAM] PATH...
//   quarn-codesign verify [--requirement TEXT] [--anchor anchor.pem] PATH...
//   quarn-codesign display PATH

#include <iostream>

#include <CLI/CLI.hpp>

#include "platform/bundle/bundle.h"
#include "platform/codesign/static_code.h"

namespace {

using namespace quarn::codesign;

// The private key is written first. If writing the public key then throws, main reports the error
// and the private key file is already there.
int generateAnchor(const std::string& privatePath, const std::string& publicPath) {
  auto key = SigningKey::generate();
  key.writePEM(privatePath);
  key.verifyingKey().writePEM(publicPath);
  std::cout << "Anchor key written to " << privatePath << ", public key to " << publicPath << "\n";
  return 0;
}

// Signs the paths in order and stops at the first one that does not exist. With A, missing, B as
// paths, A stays signed, B is not touched and the result is 1.
int sign(const std::string& keyPath, const std::string& identifier, const std::string& team,
         const std::vector<std::string>& paths) {
  auto key = SigningKey::readPEM(keyPath);
  for (const auto& path : paths) {
    auto code = StaticCode::create(path);
    if (!code) {
      std::cerr << "quarn-codesign: " << path << ": no such file or directory\n";
      return 1;
    }
    // A new copy for each path, so an identifier derived for one path is not carried over to the
    // next.
    std::string id = identifier;
    // An identifier given on the command line wins, then the bundle's own. A bundle without one
    // yields an empty string and falls through to the file name, as a plain executable does:
    // build/helper is signed as helper.
    if (id.empty() && code->isBundle()) id = quarn::bundle::Bundle::open(path)->identifier().value_or("");
    if (id.empty()) id = std::filesystem::path(path).filename().string();
    code->sign(key, id, team);
    std::cout << path << ": signed as " << id << (team.empty() ? "" : " (team " + team + ")") << "\n";
  }
  return 0;
}

// Returns 2 for a requirement that does not compile, 1 when at least one path is not valid and 0
// otherwise. Unlike sign, it carries on after a bad path so that each one gets its own line.
int verify(const std::string& requirementText, const std::string& anchorPath, const std::vector<std::string>& paths) {
  std::optional<Requirement> requirement;
  if (!requirementText.empty()) {
    // Compiled once before the loop, so a syntax error is reported before a path is opened.
    auto compiled = Requirement::compile(requirementText);
    if (!compiled) {
      std::cerr << "quarn-codesign: requirement syntax error: " << compiled.error() << "\n";
      return 2;
    }
    requirement = *compiled;
  }
  // Stays empty when no anchor file is named, which leaves checkValidity to its default, the
  // system root's anchor.
  std::optional<VerifyingKey> anchor;
  if (!anchorPath.empty()) anchor = VerifyingKey::readPEM(anchorPath);
  int status = 0;
  for (const auto& path : paths) {
    auto code = StaticCode::create(path);
    // A missing path is reported as notSigned and does not end the run. A null requirement means
    // that none was asked for.
    auto result = code ? code->checkValidity(requirement ? &*requirement : nullptr, anchor) : CodeStatus::notSigned;
    if (result == CodeStatus::valid) {
      std::cout << path << ": valid\n";
    } else {
      std::cerr << path << ": " << describe(result) << "\n";
      status = 1;
    }
  }
  return status;
}

// Prints the facts the signature states. The validity check runs only when there are no facts, to
// say why, so a status of 0 here means that facts were found and does not stand for a
// verification.
int display(const std::string& path) {
  auto code = StaticCode::create(path);
  auto facts = code ? code->signingFacts() : std::nullopt;
  if (!facts) {
    std::cerr << path << ": " << describe(code ? code->checkValidity() : CodeStatus::notSigned) << "\n";
    return 1;
  }
  std::cout << "Identifier=" << facts->identifier << "\nTeamIdentifier=" << (facts->team.empty() ? "not set" : facts->team)
            << "\nAnchor=" << (facts->signedByAnchor ? "system" : "other") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Signs and checks code for the Quarn system root", "quarn-codesign");
  // Exactly one subcommand must be given. The dispatch below relies on this: when the first three
  // were not parsed, display was.
  app.require_subcommand(1);

  std::string privatePath, publicPath;
  auto* generate = app.add_subcommand("generate-anchor", "Make an anchor key pair");
  generate->add_option("--private", privatePath, "Private key file to create (mode 0600)")->required();
  generate->add_option("--public", publicPath, "Public key file to create")->required();

  std::string keyPath, identifier, team;
  // Shared by sign and verify, which works because one run parses just one of them.
  std::vector<std::string> paths;
  auto* signCommand = app.add_subcommand("sign", "Sign bundles or executables");
  // A missing key file is turned down while parsing, before a path is touched.
  signCommand->add_option("--key", keyPath, "The anchor's private key")->required()->check(CLI::ExistingFile);
  signCommand->add_option("--identifier", identifier, "Identifier (default: the bundle's, else the file name)");
  signCommand->add_option("--team", team, "Team identifier");
  signCommand->add_option("paths", paths, "Bundles or executables")->required();

  std::string requirementText, anchorPath;
  auto* verifyCommand = app.add_subcommand("verify", "Check signatures (exit status 1 when one is not valid)");
  verifyCommand->add_option("--requirement,-R", requirementText, "Requirement the code must satisfy");
  verifyCommand->add_option("--anchor", anchorPath, "Anchor public key (default: the system root's)");
  verifyCommand->add_option("paths", paths, "Bundles or executables")->required();

  std::string displayPath;
  auto* displayCommand = app.add_subcommand("display", "Show what a signature vouches for");
  displayCommand->add_option("path", displayPath, "Bundle or executable")->required();

  // Returns from main by itself on a parse error or a help request, with the status CLI11 chooses.
  CLI11_PARSE(app, argc, argv);
  // Key, signing and file errors thrown by the commands end here as one line on standard error and
  // status 1.
  try {
    if (generate->parsed()) return generateAnchor(privatePath, publicPath);
    if (signCommand->parsed()) return sign(keyPath, identifier, team, paths);
    if (verifyCommand->parsed()) return verify(requirementText, anchorPath, paths);
    return display(displayPath);
  } catch (const std::exception& error) {
    std::cerr << "quarn-codesign: " << error.what() << "\n";
    return 1;
  }
}
