/*
 * Decides, in functions that keep no state between calls, how a web login proceeds from its first
 * URL to the session cookie. buildAuthURL fills the server's template and loginPageRequest splits
 * the result into a POST; decideNavigation then sorts the pages' navigations until one starts the
 * exchange. The answer to that goes through parseAnswer, sessionIdentifier and sessionCookieValue
 * in turn. Origin and host checks compare what parseUrl returns, so upper case or an omitted
 * default port makes no difference, and a URL that does not parse matches no host or origin.
 */
#include "disk/app/web_login.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "disk/webdav/crypto_addition.h"
#include "disk/webdav/text_helpers.h"
#include "disk/webdav/url_extension.h"
#include "disk/webdav/xml_dom_parser.h"
#include "platform/encoding/base64.h"

namespace quarn::disk::weblogin {
namespace {

constexpr const char* kUserAgentName = "Tamber-Disk(Mac)";
constexpr const char* kShortVersion = "1.0";

// curl allocates the handle and the strings it hands out, so they must be released with curl's own
// functions instead of delete.
struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};

// The text is copied out before curl's buffer is freed on return. A part that curl cannot deliver
// becomes nullopt, and parseUrl decides which parts may be missing.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextFree> owned(raw);
  return std::string(raw);
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An https URL without a port and one that names 443 have the same origin, because parseUrl fills
// in the default; http on port 443 differs by its scheme.
bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. An empty pattern would match forever and must not be passed.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Depth-first, in document order: the answer's elements may sit at any depth.
const VQXMLDomNode* firstBelow(const VQXMLDomNode& node, std::string_view name) {
  const auto* children = node.children();
  if (children == nullptr) return nullptr;
  for (const auto& child : *children) {
    if (child->elementName() == name) return child.get();
    if (const auto* found = firstBelow(*child, name)) return found;
  }
  return nullptr;
}

// Keeps a missing element (nullopt) apart from an empty one (an empty string); parseAnswer and
// sessionIdentifier depend on the difference.
std::optional<std::string> textOf(const VQXMLDomNode* node) {
  if (node == nullptr) return std::nullopt;
  return node->elementValue().value_or("");
}

}  // namespace

std::string userAgent() { return fmt::format("{}/{}", kUserAgentName, kShortVersion); }

std::optional<UrlParts> parseUrl(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> handle(curl_url());
  if (!handle) return std::nullopt;
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto scheme = urlPart(handle.get(), CURLUPART_SCHEME);
  auto host = urlPart(handle.get(), CURLUPART_HOST);
  // The flag makes curl supply the scheme's port when the URL names none, so a plain https URL
  // yields 443 instead of an error.
  auto port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  parts.scheme = asciiLower(*scheme);
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  parts.host = asciiLower(*host);
  parts.port = std::atoi(port->c_str());
  parts.path = urlPart(handle.get(), CURLUPART_PATH).value_or("/");
  if (parts.path.empty()) parts.path = "/";
  parts.query = urlPart(handle.get(), CURLUPART_QUERY);
  return parts;
}

std::string withoutQuery(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

std::string encodeQueryComponent(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high and the low four bits pick one digit each: "&" is 0x26 and becomes "%26". The
      // loop variable must be unsigned, or UTF-8 bytes above 0x7F could turn into negative
      // indexes.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string buildAuthURL(std::string_view loginTemplate, std::string_view serverUrl, std::string_view username,
                         std::string_view password) {
  // Judged on the template: the placeholders sit in the query, so the
  // origin is the same before and after they are filled in.
  auto login = parseUrl(loginTemplate);
  auto server = parseUrl(serverUrl);
  // An https template on host h without a port matches a server URL on h with port 443, and the
  // password is filled in. Against port 8443, or when either URL does not parse, the placeholder
  // becomes an empty string.
  bool passwordAllowed = login && server && login->scheme == "https" && sameOrigin(*login, *server);
  // A username that spells "${password}" is not expanded by the second pass, because encoding has
  // already turned its "$", "{" and "}" into "%24", "%7B" and "%7D".
  std::string url = replaceAll(std::string(loginTemplate), "${username}", encodeQueryComponent(username));
  return replaceAll(std::move(url), "${password}", passwordAllowed ? encodeQueryComponent(password) : "");
}

PageRequest loginPageRequest(std::string_view authURL) {
  PageRequest request;
  request.url = withoutQuery(authURL);
  auto mark = authURL.find('?');
  if (mark != std::string_view::npos) request.body = std::string(authURL.substr(mark + 1));
  return request;
}

// Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its value. For
// "a=1&&b&a=2" the empty piece is skipped, "b" gets an empty value and "a" ends as "2".
std::map<std::string, std::string> queryParse(std::string_view query) {
  std::map<std::string, std::string> entries;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto key = stringByDecodingURLFormat(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : stringByDecodingURLFormat(piece.substr(eq + 1));
    if (!key || !value) continue;
    entries[*key] = *value;
  }
  return entries;
}

// A POST whose body could not be captured gives nullopt, even if its URL has a query.
std::optional<std::string> navigationParameters(const Navigation& navigation) {
  if (equalIgnoringASCIICase(navigation.method, "POST")) return navigation.body;
  auto parts = parseUrl(navigation.url);
  return parts ? parts->query : std::nullopt;
}

NavigationVerdict decideNavigation(const Navigation& navigation, std::string_view authURL,
                                   std::string_view serverUrl) {
  auto target = parseUrl(navigation.url);
  if (!target) return {};
  auto parameters = navigationParameters(navigation);
  // The lowered copy serves only for finding the "ad" marker. Values are read from the untouched
  // text, so a captured password keeps its case.
  std::string lowered = parameters ? asciiLower(*parameters) : std::string();
  // The password page passes here in two phases: opened without parameters, it asks for its field
  // to be read; submitted with "ad=passwordupdate", it yields the password from the parameters.
  // With other parameters it falls through to the test below, which its path cannot meet, and ends
  // as an ordinary navigation.
  if (endsWith(target->path, "/login/passwordwarning.go")) {
    if (!parameters || parameters->empty()) return {NavigationAction::allowReadingPasswordField, std::nullopt};
    if (lowered.find("ad=passwordupdate") != std::string::npos) {
      auto entries = queryParse(*parameters);
      auto it = entries.find(kNewPasswordField);
      return {NavigationAction::allow,
              it == entries.end() ? std::nullopt : std::optional<std::string>(it->second)};
    }
  }
  if (lowered.find("ad=clientloginresponse") == std::string::npos || !endsWith(target->path, "/login/login.go"))
    return {};
  auto login = parseUrl(authURL);
  auto server = parseUrl(serverUrl);
  bool knownHost = (login && login->host == target->host) || (server && server->host == target->host);
  if (!knownHost) return {};
  return {NavigationAction::startExchange, std::nullopt};
}

bool acceptJump(std::string_view url, std::string_view authURL) {
  auto target = parseUrl(url);
  auto login = parseUrl(authURL);
  return target && login && target->host == login->host;
}

bool offersClientIdentity(std::string_view host, std::string_view authURL, std::string_view serverUrl) {
  auto wanted = asciiLower(host);
  if (wanted.empty()) return false;
  auto login = parseUrl(authURL);
  auto server = parseUrl(serverUrl);
  return (login && login->host == wanted) || (server && server->host == wanted);
}

// Elements are compared whole and untrimmed: "a,w" is true on the second round, while "a, w" and
// "wipe" are false.
bool wipeRequested(std::string_view deviceConfig) {
  while (true) {
    auto comma = deviceConfig.find(',');
    if (deviceConfig.substr(0, comma) == "w") return true;
    if (comma == std::string_view::npos) return false;
    deviceConfig = deviceConfig.substr(comma + 1);
  }
}

std::optional<std::string> servletSessionCookie(const std::vector<HttpCookie>& cookies, std::string_view authURL) {
  auto login = parseUrl(authURL);
  if (!login) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& cookie : cookies) {
    if (cookie.name != kSessionCookieName || cookie.domain != login->host) continue;
    // Comparing as many characters as the cookie's path has tests for a prefix: "/login" fits
    // "/login/login.go". A cookie path longer than the login path does not fit.
    if (login->path.compare(0, cookie.path.size(), cookie.path) != 0) continue;
    found = cookie.value;
  }
  return found;
}

std::optional<Answer> parseAnswer(std::string_view body) {
  VQXMLDomParser parser;
  if (!parser.parse(body) || parser.rootElement() == nullptr) return std::nullopt;
  const auto& root = *parser.rootElement();
  auto username = textOf(firstBelow(root, "username"));
  if (!username) return std::nullopt;
  Answer answer;
  answer.username = *username;
  auto domain = textOf(firstBelow(root, "domain"));
  // "portal" becomes "/portal"; a missing or empty domain leaves the default "/".
  if (domain && !domain->empty()) answer.cookiePath = domain->front() == '/' ? *domain : "/" + *domain;
  auto serverlogin = textOf(firstBelow(root, "serverlogin"));
  // A missing element counts like "false" and gives 2. Other text gives 1, and so does an element
  // that is present but empty.
  answer.servletLoginFlag = !serverlogin || *serverlogin == "false" ? 2 : 1;
  answer.token = textOf(firstBelow(root, "token"));
  answer.etoken = textOf(firstBelow(root, "etoken"));
  return answer;
}

std::optional<std::string> sessionIdentifier(const Answer& answer, const std::optional<std::string>& sessionCookie) {
  // The presence of an etoken decides, not its content: if it is there but unusable, the result is
  // nullopt and the plain token is not tried.
  if (answer.etoken) {
    // A key of nothing would decrypt with an all-zero key: that is no session.
    if (!sessionCookie || sessionCookie->empty()) return std::nullopt;
    std::string base64;
    // Line breaks and other characters outside the Base64 alphabet may surround or split the text
    // in the XML, so they are dropped before decoding.
    for (char c : *answer.etoken)
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '=')
        base64 += c;
    auto cipher = encoding::base64DecodeToString(base64);
    if (!cipher || cipher->empty()) return std::nullopt;
    auto plain = AES128DecryptoWithKey(*cipher, *sessionCookie, *sessionCookie, true);
    // Decrypting with the wrong cookie can end in valid padding by chance; the UTF-8 test can
    // still catch the resulting noise.
    if (!plain || !isValidUtf8(*plain)) return std::nullopt;
    return plain;
  }
  return answer.token;
}

std::string sessionCookieValue(std::string_view sessionIdentifier, std::string_view cookiePath) {
  return fmt::format("{}={};Path={}", kSessionCookieName, sessionIdentifier, cookiePath);
}

std::vector<HttpCookie> cookiesToTransfer(const std::vector<HttpCookie>& cookies, CookieTime now) {
  std::vector<HttpCookie> kept;
  for (const auto& cookie : cookies)
    if (cookie.expires && *cookie.expires > now) kept.push_back(cookie);
  return kept;
}

LoadFailureVerdict judgeLoadFailure(LoadFailure failure) {
  switch (failure) {
    case LoadFailure::ignored: return {false, std::nullopt};
    case LoadFailure::insecureRequired: return {true, kErrorNoSSL};
    case LoadFailure::tlsFailure: return {true, kErrorSSL};
    // Leaves the switch for the return below, which ends the login without a message.
    case LoadFailure::other: break;
  }
  return {true, std::nullopt};
}

}  // namespace quarn::disk::weblogin
