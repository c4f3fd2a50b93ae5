#pragma once
// The automatic proxy (TDAutoProxySetting): the proxy the desktop's settings
// give for a server URL. The settings are read from the environment, the way
// desktop sessions hand them to programs: http_proxy and https_proxy (or
// their upper-case forms), and the URL of a proxy auto-configuration script
// in QUARN_PROXY_PAC_URL. A proxy auto-configuration
// script is fetched only over http, https or file and evaluated in a sandboxed
// child process with no I/O and a time limit (pac_sandbox.h). Proxy passwords
// come from the saved secrets.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn::disk {

struct ProxyConf {
  std::string host;
  std::optional<long> port;
  bool isHTTPS = false;
  std::optional<std::string> userid;
  std::optional<std::string> password;
};

// One entry of the list the settings give, in the system's dictionary form.
struct ProxyEntry {
  enum class Type { http, https, direct, socks };
  Type type = Type::http;
  std::string host;
  std::optional<long> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// The desktop's proxy settings as the lookup needs them.
struct SystemProxySettings {
  bool pacEnabled = false;
  std::string pacURL;
  bool httpEnabled = false;
  std::string httpHost;
  std::optional<long> httpPort;
  std::optional<std::string> httpUser;
  bool httpsEnabled = false;
  std::string httpsHost;
  std::optional<long> httpsPort;
  std::optional<std::string> httpsUser;
};

class ProxySettingsSource {
public:
  virtual ~ProxySettingsSource() = default;
  // Nothing when the settings cannot be read.
  virtual std::optional<SystemProxySettings> read() = 0;
};
// The settings of the process's environment.
std::shared_ptr<ProxySettingsSource> desktopProxySettings();

// Evaluates a PAC script for a URL: the entries of its answer, in order;
// nothing when the script could not be loaded or evaluated.
class PacEvaluator {
public:
  virtual ~PacEvaluator() = default;
  virtual std::optional<std::vector<ProxyEntry>> evaluate(const std::string& pacURL, const std::string& url) = 0;
};
std::shared_ptr<PacEvaluator> sandboxedPacEvaluator();

// Looks up saved proxy passwords by proxy URL and user name.
class ProxyPasswords {
public:
  virtual ~ProxyPasswords() = default;
  virtual std::optional<std::string> getPasswordForPlace(const std::string& proxyURL, const std::string& account) = 0;
};
std::shared_ptr<ProxyPasswords> savedProxyPasswords();

class ProxyFinder {
public:
  virtual ~ProxyFinder() = default;
  virtual std::optional<ProxyConf> getProxy(const std::string& serverURL) = 0;
};

class TDAutoProxySetting : public ProxyFinder {
public:
  TDAutoProxySetting(std::shared_ptr<ProxySettingsSource> settings, std::shared_ptr<PacEvaluator> pac,
                     std::shared_ptr<ProxyPasswords> passwords);
  // The system's settings, the sandboxed evaluator and the saved passwords.
  static std::shared_ptr<TDAutoProxySetting> system();

  // The first entry as a proxy; nothing when there is none, or when the
  // first entry is DIRECT (the proxy is off, never a proxy without a host).
  std::optional<ProxyConf> getProxy(const std::string& serverURL) override;
  // Every entry; nothing when the settings cannot be read.
  std::optional<std::vector<ProxyEntry>> getProxySettingForURL(const std::string& serverURL);

private:
  std::shared_ptr<ProxySettingsSource> settings_;
  std::shared_ptr<PacEvaluator> pac_;
  std::shared_ptr<ProxyPasswords> passwords_;
};

// Parses a PAC answer ("PROXY h:p; HTTPS h:p; DIRECT; SOCKS h:p") into
// entries; unknown or malformed parts are skipped.
std::vector<ProxyEntry> parsePacAnswer(const std::string& answer);

}  // namespace quarn::disk
