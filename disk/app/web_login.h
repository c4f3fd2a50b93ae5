#pragma once
// The rules of the disk client's web login, free of any web view: how the
// login page is opened, which navigations of the login pages are let through,
// captured or turned into the final exchange, which jump links are followed,
// how the server's XML answer becomes a session cookie, and which saved
// cookies go into a new login's web view. The login window (disk/ui) and the
// session that runs the exchange (web_login_session.h) only apply them.
//
// The login pages come from the network and are not trusted: the password
// goes into the login URL only over https to the storage server itself, jump
// links and the exchange stay on the login host or the server's host, and an
// answer that cannot be turned into a session cookie fails the login.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/webdav/http_cookie.h"

namespace quarn::disk::weblogin {

inline constexpr const char* kSessionCookieName = "JSESSIONID";
inline constexpr const char* kExchangeBodySuffix = "&sso=false&logout=true";
inline constexpr const char* kDeviceConfigHeader = "X-OV-Device-Config";
inline constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
inline constexpr const char* kNewPasswordField = "newpassword";
inline constexpr const char* kErrorNoSSL = "Error_WebviewNOSSL";
inline constexpr const char* kErrorSSL = "Error_WebviewSSLError";
// The user agent of the login web view: "Tamber-Disk(Mac)/<version>".
std::string userAgent();

// The parts of an http(s) URL that the rules compare; nullopt for anything
// else (another scheme, no host, unparsable).
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = 0;        // the scheme's default when the URL names none
  std::string path;    // "/" when empty
  std::optional<std::string> query;
};
std::optional<UrlParts> parseUrl(std::string_view url);
// The URL up to its first "?".
std::string withoutQuery(std::string_view url);

// Percent-encodes everything but the unreserved characters, so a value stays
// one query component whatever it holds ("&", "=", "+", "#", blanks).
std::string encodeQueryComponent(std::string_view value);

// The login URL from the server's template: "${username}" and "${password}"
// become the connection's values, each encoded as one query component. The
// password goes only into an https URL of the server's own origin (scheme,
// host and port of `serverUrl`); everywhere else it is left empty and the
// user types it on the page.
std::string buildAuthURL(std::string_view loginTemplate, std::string_view serverUrl, std::string_view username,
                         std::string_view password);

// How the login page is opened: a POST of the URL's query to the URL without it.
struct PageRequest {
  std::string url;
  std::string body;
};
PageRequest loginPageRequest(std::string_view authURL);

// key=value pairs joined by "&", both sides percent-decoded ("+" is a blank).
// Pieces whose key or value does not decode are skipped; later keys replace
// earlier ones.
std::map<std::string, std::string> queryParse(std::string_view query);

struct Navigation {
  std::string url;
  std::string method = "GET";
  // The POST body as the view captured it; absent when it could not.
  std::optional<std::string> body = {};
};
// The navigation's parameters: the body of a POST, otherwise the URL's query.
std::optional<std::string> navigationParameters(const Navigation& navigation);

enum class NavigationAction {
  allow,
  // Allow, after reading the page's "newpassword" field as the new password.
  allowReadingPasswordField,
  // Cancel and run the exchange with this navigation.
  startExchange,
};
struct NavigationVerdict {
  NavigationAction action = NavigationAction::allow;
  std::optional<std::string> newpassword = {};  // captured from the parameters
  friend bool operator==(const NavigationVerdict&, const NavigationVerdict&) = default;
};
// The exchange starts only for a navigation to the login URL's host or the
// server's host; elsewhere the same navigation is an ordinary one.
NavigationVerdict decideNavigation(const Navigation& navigation, std::string_view authURL,
                                   std::string_view serverUrl);

// A jump link's URL ("tambertwoauth32-<url>" without the prefix) is followed
// only when it is http or https on the login URL's host.
bool acceptJump(std::string_view url, std::string_view authURL);

// A client identity is offered only to the login host and the server's host.
bool offersClientIdentity(std::string_view host, std::string_view authURL, std::string_view serverUrl);

// Whether a comma-separated "X-OV-Device-Config" value holds the element "w".
bool wipeRequested(std::string_view deviceConfig);

// The session cookie of the login among the web view's cookies: named
// "JSESSIONID", of the login URL's host, with a path that is a prefix of the
// login URL's path; the last such cookie wins.
std::optional<std::string> servletSessionCookie(const std::vector<HttpCookie>& cookies, std::string_view authURL);

// What the exchange's answer yields.
struct Answer {
  std::string username;
  std::string cookiePath = "/";
  int servletLoginFlag = 2;
  std::optional<std::string> token;
  std::optional<std::string> etoken;
};
// nullopt when the body is no XML document or holds no "username".
std::optional<Answer> parseAnswer(std::string_view body);

// The session identifier the answer carries: the etoken decrypted with the
// session cookie as key and IV (AES-128-CBC), else the token. nullopt when
// neither is there, or an etoken cannot be decrypted into UTF-8 text (no
// session cookie, bad Base64, bad padding).
std::optional<std::string> sessionIdentifier(const Answer& answer, const std::optional<std::string>& sessionCookie);

// "JSESSIONID=<id>;Path=<path>" for the connection's cookie.
std::string sessionCookieValue(std::string_view sessionIdentifier, std::string_view cookiePath);

// The saved cookies a new login hands its web view, in their order: the
// session-only and expired ones (expiry not after `now`) are dropped.
std::vector<HttpCookie> cookiesToTransfer(const std::vector<HttpCookie>& cookies, CookieTime now);

// Web-view load failures that end the login, as message keys: absent when the
// failure only ends the login without a message.
enum class LoadFailure {
  ignored,           // a load replaced by another or handled elsewhere
  insecureRequired,  // an http page where only https is allowed
  tlsFailure,        // the secure connection or the server's certificate failed
  other,
};
struct LoadFailureVerdict {
  bool endsLogin = false;
  std::optional<std::string> messageKey;
};
LoadFailureVerdict judgeLoadFailure(LoadFailure failure);

}  // namespace quarn::disk::weblogin
