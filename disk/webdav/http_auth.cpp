/*
 * Answers HTTP authentication challenges, from a server or a proxy, with Basic or MD5 Digest
 * credentials. parseChallenge collects the challenges of all matching header fields through
 * parseField and picks one; authorizationValue turns the credentials and, for Digest, the caller's
 * DigestState into the header value. That state carries the challenge and a counter which each
 * Digest answer raises, so a value belongs to one request and is built anew for the next.
 */
#include "disk/webdav/http_auth.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "disk/webdav/text_helpers.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/hex.h"
#include "platform/encoding/base64.h"

namespace quarn::disk {
namespace {

void skipSpaces(std::string_view& text) {
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) || text.front() == ','))
    text.remove_prefix(1);
}

// Reads the challenges of one header value: scheme, then name=value or
// name="quoted" parameters, until the next scheme.
std::vector<HttpAuthChallenge> parseField(std::string_view text, bool isProxy) {
  std::vector<HttpAuthChallenge> challenges;
  skipSpaces(text);
  // Whether a token opens a challenge or names a parameter shows from the "=" behind it: in Basic
  // realm="x", Digest nonce="n" the comma is skipped like a space, and Digest, lacking "=", starts
  // the second challenge.
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != ',' &&
           text[end] != '=')
      ++end;
    std::string token(text.substr(0, end));
    std::string_view after = text.substr(end);
    while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
    if (!after.empty() && after.front() == '=' && !challenges.empty()) {
      // A parameter of the current challenge.
      after.remove_prefix(1);
      std::string value;
      if (!after.empty() && after.front() == '"') {
        after.remove_prefix(1);
        while (!after.empty() && after.front() != '"') {
          // A backslash gives way to the character after it, so an escaped quote joins the value
          // and does not end it; a lone backslash at the end is kept.
          if (after.front() == '\\' && after.size() > 1) after.remove_prefix(1);
          value.push_back(after.front());
          after.remove_prefix(1);
        }
        if (!after.empty()) after.remove_prefix(1);
      } else {
        std::size_t stop = 0;
        while (stop < after.size() && after[stop] != ',' && !std::isspace(static_cast<unsigned char>(after[stop])))
          ++stop;
        value = std::string(after.substr(0, stop));
        after.remove_prefix(stop);
      }
      // Names are stored in lower case because the lookups below use lower-case names; a repeated
      // name overwrites the earlier value.
      challenges.back().parameters[asciiLower(token)] = value;
    } else if (!token.empty()) {
      HttpAuthChallenge challenge;
      challenge.isProxy = isProxy;
      challenge.scheme = token;
      challenges.push_back(std::move(challenge));
    } else if (!after.empty()) {
      // Only a "=" ahead of the first challenge gets here; without this step the loop would stay
      // on it for ever.
      after.remove_prefix(1);  // stray character
    }
    text = after;
    skipSpaces(text);
  }
  return challenges;
}

std::string md5Hex(std::string_view text) { return encoding::hex(crypto::md5(text)); }

}  // namespace

bool HttpAuthChallenge::isBasic() const { return asciiLower(scheme) == "basic"; }
bool HttpAuthChallenge::isDigest() const { return asciiLower(scheme) == "digest"; }

// A Digest challenge needs a nonce, and its algorithm, if named, must be MD5 or MD5-sess, the two
// that authorizationValue computes.
bool HttpAuthChallenge::isSupported() const {
  if (isBasic()) return true;
  if (!isDigest() || parameters.count("nonce") == 0) return false;
  auto algorithm = parameters.find("algorithm");
  if (algorithm != parameters.end() && asciiLower(algorithm->second) != "md5" && asciiLower(algorithm->second) != "md5-sess")
    return false;
  auto qop = parameters.find("qop");
  return qop == parameters.end() || asciiLower(qop->second).find("auth") != std::string::npos;
}

std::optional<HttpAuthChallenge> parseChallenge(const HeaderFields& fields, bool isProxy) {
  std::vector<HttpAuthChallenge> all;
  const char* fieldName = isProxy ? "proxy-authenticate" : "www-authenticate";
  for (auto& [name, value] : fields)
    if (asciiLower(name) == fieldName)
      for (auto& challenge : parseField(value, isProxy)) all.push_back(std::move(challenge));
  if (all.empty()) return std::nullopt;
  // A Digest that names, say, SHA-256 is passed over in favour of a usable one or Basic. Failing
  // both, the first challenge is returned, so the caller still has to ask isSupported.
  for (auto& challenge : all)
    if (challenge.isDigest() && challenge.isSupported()) return challenge;
  for (auto& challenge : all)
    if (challenge.isBasic()) return challenge;
  return all.front();
}

std::string requestTarget(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto rest = url.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  auto target = rest.substr(slash);
  // The query stays and the fragment goes: a URL ending in host/a?b#c gives "/a?b".
  return std::string(target.substr(0, target.find('#')));
}

std::optional<std::string> authorizationValue(std::string_view username, std::string_view password,
                                              std::string_view method, std::string_view url, DigestState* digest,
                                              bool basic) {
  if (basic) return "Basic " + encoding::base64Encode(fmt::format("{}:{}", username, password));
  if (digest == nullptr || !digest->challenge.isSupported() || !digest->challenge.isDigest()) return std::nullopt;

  auto& parameters = digest->challenge.parameters;
  auto parameter = [&](const char* name) {
    auto it = parameters.find(name);
    return it == parameters.end() ? std::string() : it->second;
  };
  const std::string realm = parameter("realm");
  const std::string nonce = parameter("nonce");
  const std::string algorithm = parameter("algorithm");
  const bool session = asciiLower(algorithm) == "md5-sess";
  const bool withQop = parameters.count("qop") != 0;
  const std::string uri = requestTarget(url);
  const std::string cnonce = encoding::hex(crypto::randomBytes(8));
  // The count rises before use, so a count of 0 sends 00000001; a server may refuse a count it has
  // already seen with the same nonce.
  const std::string nc = fmt::format("{:08x}", ++digest->nonceCount);

  std::string ha1 = md5Hex(fmt::format("{}:{}:{}", username, realm, password));
  if (session) ha1 = md5Hex(fmt::format("{}:{}:{}", ha1, nonce, cnonce));
  const std::string ha2 = md5Hex(fmt::format("{}:{}", method, uri));
  // The server recomputes this hash from what it receives, so the header below must send the very
  // strings hashed here. Without qop the older form applies, and nc and cnonce are left out of
  // both.
  const std::string response = withQop ? md5Hex(fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce, nc, cnonce, ha2))
                                       : md5Hex(fmt::format("{}:{}:{}", ha1, nonce, ha2));

  std::string value = fmt::format(R"(Digest username="{}", realm="{}", nonce="{}", uri="{}", response="{}")",
                                  username, realm, nonce, uri, response);
  if (!algorithm.empty()) value += fmt::format(", algorithm={}", algorithm);
  if (parameters.count("opaque") != 0) value += fmt::format(R"(, opaque="{}")", parameter("opaque"));
  if (withQop) value += fmt::format(R"(, qop=auth, nc={}, cnonce="{}")", nc, cnonce);
  return value;
}

}  // namespace quarn::disk
