/*
 * For a server URL, the desktop's settings are turned into an ordered list of proxy entries, and
 * the first of them decides whether a proxy is used. Entries from the auto-configuration script
 * come before the manual proxy for the URL's scheme, so the manual one leads just when the script
 * gave none. Settings come from environment variables, and a manual proxy's password is looked up
 * in the secret store by host, port and user. The settings source, script evaluator and password
 * lookup are passed in separately, and system() wires up the real ones.
 */
#include "disk/app/proxy.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <fmt/format.h>

#include "disk/app/pac_sandbox.h"
#include "disk/app/secrets.h"
#include "disk/webdav/url_extension.h"
#include "platform/system/environment.h"

namespace quarn::disk {
namespace {

std::string trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "host:port" (IPv6 hosts in brackets); a port out of range is no port.
void splitHostPort(const std::string& text, std::string& host, std::optional<long>& port) {
  // The whole text is the host until a valid port is found, so each early return below leaves it
  // uncut and without a port.
  host = text;
  port.reset();
  auto colon = text.rfind(':');
  // A last colon inside the brackets belongs to an IPv6 address: "[::1]" has no port, while
  // "[::1]:8080" splits into "[::1]" and 8080. The brackets stay in the host.
  if (colon == std::string::npos || (text.find(']') != std::string::npos && colon < text.find(']'))) return;
  std::string digits = text.substr(colon + 1);
  // Five digits at most keeps the number small enough for std::stol, which would throw on
  // overflow.
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return;
  long value = std::stol(digits);
  if (value < 1 || value > 65535) return;
  host = text.substr(0, colon);
  port = value;
}

std::string schemeOf(const std::string& url) {
  auto colon = url.find(':');
  // Without a colon the scheme is empty, which matches neither manual proxy.
  if (colon == std::string::npos) return "";
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

// Order is kept because getProxy() decides on the first entry. "PROXY p:8080; DIRECT" gives an
// http entry with host "p" and port 8080, then a direct one. Keywords match in either case.
std::vector<ProxyEntry> parsePacAnswer(const std::string& answer) {
  std::vector<ProxyEntry> entries;
  std::stringstream parts(answer);
  std::string part;
  while (std::getline(parts, part, ';')) {
    part = trim(part);
    if (part.empty()) continue;
    auto space = part.find_first_of(" \t");
    std::string kind = upper(part.substr(0, space));
    std::string rest = space == std::string::npos ? "" : trim(part.substr(space));
    ProxyEntry entry;
    if (kind == "DIRECT") {
      entry.type = ProxyEntry::Type::direct;
      entries.push_back(entry);
      continue;
    }
    if (kind == "PROXY" || kind == "HTTP")
      entry.type = ProxyEntry::Type::http;
    else if (kind == "HTTPS")
      entry.type = ProxyEntry::Type::https;
    else if (kind == "SOCKS" || kind == "SOCKS4" || kind == "SOCKS5")
      entry.type = ProxyEntry::Type::socks;
    else
      continue;
    splitHostPort(rest, entry.host, entry.port);
    if (entry.host.empty() || entry.host.find_first_of(" \t/@") != std::string::npos) continue;
    entries.push_back(entry);
  }
  return entries;
}

TDAutoProxySetting::TDAutoProxySetting(std::shared_ptr<ProxySettingsSource> settings,
                                       std::shared_ptr<PacEvaluator> pac, std::shared_ptr<ProxyPasswords> passwords)
    : settings_(std::move(settings)), pac_(std::move(pac)), passwords_(std::move(passwords)) {}

std::shared_ptr<TDAutoProxySetting> TDAutoProxySetting::system() {
  return std::make_shared<TDAutoProxySetting>(desktopProxySettings(), sandboxedPacEvaluator(), savedProxyPasswords());
}

// Nothing means the settings could not be read, while an empty list means they were read and name
// no proxy.
std::optional<std::vector<ProxyEntry>> TDAutoProxySetting::getProxySettingForURL(const std::string& serverURL) {
  auto settings = settings_ ? settings_->read() : std::nullopt;
  if (!settings) return std::nullopt;
  std::vector<ProxyEntry> entries;
  if (settings->pacEnabled && pac_) {
    // A script that fails leaves the list empty, so the manual proxy below then takes first place.
    if (auto answer = pac_->evaluate(settings->pacURL, serverURL)) entries = *answer;
  }
  const std::string scheme = schemeOf(serverURL);
  std::optional<ProxyEntry> manual;
  std::optional<std::string> user;
  if (scheme == "https" && settings->httpsEnabled) {
    manual = ProxyEntry{ProxyEntry::Type::https, settings->httpsHost, settings->httpsPort, {}, {}};
    user = settings->httpsUser;
  } else if (scheme == "http" && settings->httpEnabled) {
    manual = ProxyEntry{ProxyEntry::Type::http, settings->httpHost, settings->httpPort, {}, {}};
    user = settings->httpUser;
  }
  // A manual proxy without a host or port gives no entry: there is nothing
  // to connect to.
  if (manual && !manual->host.empty() && manual->port) {
    if (user && !user->empty()) {
      manual->username = user;
      if (passwords_) {
        // The port is part of the lookup, so two proxies on one host can have different passwords.
        // An entry without a user name skips the lookup and goes out without credentials.
        std::string proxyURL = fmt::format("{}://{}:{}", scheme, manual->host, *manual->port);
        manual->password = passwords_->getPasswordForPlace(proxyURL, *user);
      }
    }
    entries.push_back(*manual);
  }
  return entries;
}

// Later entries are not fallbacks: "SOCKS a:1; PROXY b:2" gives no proxy, although the second
// entry could have been used.
std::optional<ProxyConf> TDAutoProxySetting::getProxy(const std::string& serverURL) {
  auto entries = getProxySettingForURL(serverURL);
  if (!entries || entries->empty()) return std::nullopt;
  const ProxyEntry& first = entries->front();
  // A first answer of DIRECT turns the proxy off; a proxy without a host
  // would only fail every request.
  if (first.type == ProxyEntry::Type::direct || first.host.empty()) return std::nullopt;
  // Only HTTP and HTTPS proxies carry requests here; a SOCKS answer is no
  // proxy of ours.
  if (first.type == ProxyEntry::Type::socks) return std::nullopt;
  ProxyConf conf;
  conf.host = first.host;
  conf.port = first.port;
  conf.isHTTPS = first.type == ProxyEntry::Type::https;
  conf.userid = first.username;
  conf.password = first.password;
  return conf;
}

// Settings of the desktop.

namespace {

std::optional<std::string> variable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = system::environmentValue(name);
    // An empty variable counts as unset, so an empty http_proxy still lets HTTP_PROXY be read.
    // When both have text, the name listed first wins.
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// "http://user@host:port/" or "host:port" as the environment gives proxies.
void readProxyVariable(const std::string& text, std::string& host, std::optional<long>& port,
                       std::optional<std::string>& user) {
  std::string rest = text;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  // The last "@" separates the user from the host, so "a@b@proxy:3128" gives the user "a@b" and
  // the host "proxy".
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string credentials = rest.substr(0, at);
    // Just the name before the first colon is kept; a password written in the variable is dropped,
    // and the saved secrets supply one instead.
    user = credentials.substr(0, credentials.find(':'));
    rest = rest.substr(at + 1);
  }
  splitHostPort(rest, host, port);
  // getProxySettingForURL() skips a manual proxy that has no port, so "proxy" alone becomes port
  // 80 and stays usable.
  if (!port) port = 80;
}

class EnvironmentProxySettings : public ProxySettingsSource {
public:
  // A value comes back even when no variable is set, with all three flags off, so the lookup then
  // sees an empty list and not unreadable settings.
  std::optional<SystemProxySettings> read() override {
    SystemProxySettings settings;
    if (auto pac = variable({"QUARN_PROXY_PAC_URL"})) {
      settings.pacEnabled = true;
      settings.pacURL = *pac;
    }
    if (auto http = variable({"http_proxy", "HTTP_PROXY"})) {
      settings.httpEnabled = true;
      readProxyVariable(*http, settings.httpHost, settings.httpPort, settings.httpUser);
    }
    if (auto https = variable({"https_proxy", "HTTPS_PROXY"})) {
      settings.httpsEnabled = true;
      readProxyVariable(*https, settings.httpsHost, settings.httpsPort, settings.httpsUser);
    }
    return settings;
  }
};

}  // namespace

std::shared_ptr<ProxySettingsSource> desktopProxySettings() { return std::make_shared<EnvironmentProxySettings>(); }

std::shared_ptr<PacEvaluator> sandboxedPacEvaluator() { return std::make_shared<SandboxedPac>(); }

namespace {

class SavedProxyPasswords : public ProxyPasswords {
public:
  // The scheme is stripped and the secret is looked up under "host:port", so one saved password
  // serves a proxy for both http and https servers. Without a valid port there is no key, and the
  // answer is nothing.
  std::optional<std::string> getPasswordForPlace(const std::string& proxyURL, const std::string& account) override {
    std::string host;
    std::optional<long> port;
    std::string rest = proxyURL;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    splitHostPort(rest, host, port);
    if (host.empty() || !port) return std::nullopt;
    return defaults::SecretStore().password(fmt::format("{}:{}", host, *port), account);
  }
};

}  // namespace

std::shared_ptr<ProxyPasswords> savedProxyPasswords() { return std::make_shared<SavedProxyPasswords>(); }

}  // namespace quarn::disk
