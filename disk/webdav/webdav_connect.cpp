// Request execution, the error conventions and the server check.
#include "disk/webdav/webdav_connect.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "disk/webdav/retry.h"
#include "disk/webdav/internal_conf.h"
#include "platform/runloop/run_loop.h"
#include "platform/system/user_database.h"

namespace quarn::disk {
namespace {

// What showAlert answers for the second button; both questions asked here list NO first and YES
// second, so this value means yes.
constexpr int kAlertSecondButton = 1001;


// The failure texts an execution failure carries: the URL, then the stack.
std::optional<std::string> httpFailureText(std::int64_t code) {
  switch (code) {
    case 4000: return "Create Request Error : {}\n{}";
    case 4001: return "Message Apply Credential Dictionary Error : {}\n{}";
    case 4002: return "Read Stream Open Error : {}\n{}";
    case 4003: return "Read Stream Create For Streamed HTTP Request Error : {}\n{}";
    case 4004: return "Read Stream Create For HTTP Request Error : {}\n{}";
    case 4005: return "Request Stream Error : {}\n{}";
    case 4006: return "Connection Timeout : {}\n{}";
    // A code without a text makes connectLog and cmdLog report nothing, and the caller goes on to
    // judge the command by its HTTP status.
    default: return std::nullopt;
  }
}

// An execution failure goes to the caller's slot, or to the log without one.
void reportFailure(ErrorOut error, DavError failure) {
  if (error) {
    *error = std::move(failure);
  } else {
    TDCommonUtils::outputLog(failure);
  }
}

// Stands in for the user when the profile names none; empty when the effective user has no account
// entry.
std::string localUserName() {
  auto user = system::userWithID(::geteuid());
  return user ? user->name : std::string();
}

// Whether a DAV header names a compliance class: "1", or "2" or "3", which
// include it (some servers list "2" alone).
bool namesDavClass(std::string_view value) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    // The whole trimmed token is compared, so "1, 2" matches at its first token while "12" or an
    // extension name does not.
    if (token == "1" || token == "2" || token == "3") return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A mount URL is decoded without turning "+" into a space: folder names may
// hold a plus sign.
std::string decodedURL(std::string_view url) { return decodePathSegment(url).value_or(std::string(url)); }

void replaceAll(std::string& text, std::string_view key, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains the key itself is not
  // expanded again and the loop ends.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

// Fills "${primary}" and "${user}" and closes the double slash that an empty
// value leaves; the one after the scheme stays.
std::string substitutePlaceholders(std::string_view url, const std::optional<std::string>& primary,
                                   const std::optional<std::string>& user) {
  // Decoding comes first because an encoded URL holds the braces as %7B and %7D, where the keys
  // would not be found; the result is encoded again at the end.
  auto text = decodedURL(url);
  replaceAll(text, "${primary}", primary.value_or(""));
  replaceAll(text, "${user}", user.value_or(""));
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    auto at = text.find("//", start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  if (pieces.size() > 1) {
    text = pieces[0] + "/";
    for (std::size_t i = 1; i < pieces.size(); ++i) text += "/" + pieces[i];
  }
  return stringByEncodingURLFormat(text);
}

}  // namespace

// A null info is replaced by default settings, so the other methods use coninfo_ unchecked. The
// mount URL is stored encoded and with its placeholders; these get their values once a server
// check has been answered.
TDWebDAVConnect::TDWebDAVConnect(std::shared_ptr<VQHttpConnectInfo> info, std::string_view requestURL)
    : coninfo_(std::move(info)) {
  if (!coninfo_) coninfo_ = std::make_shared<VQHttpConnectInfo>();
  facts_.mountUrl = stringByEncodingURLFormat(urlWithoutUserInfo(requestURL));
}

// Returns a copy taken under the lock. Each getter below takes its own copy, so values that must
// belong together should come from one facts() call, as in replaceUserPath.
TDWebDAVConnect::Facts TDWebDAVConnect::facts() const {
  std::lock_guard lock(mutex_);
  return facts_;
}
bool TDWebDAVConnect::isDAV() const { return facts().isDAV; }
bool TDWebDAVConnect::isTamber() const { return facts().isTamber; }
std::optional<std::string> TDWebDAVConnect::tamberVersion() const { return facts().tamberVersion; }
std::string TDWebDAVConnect::mountUrl() const { return facts().mountUrl; }
std::string TDWebDAVConnect::serverUrl() const { return facts().serverUrl; }
std::int64_t TDWebDAVConnect::tamberPermission() const { return facts().tamberPermission; }
std::optional<std::string> TDWebDAVConnect::user() const { return facts().user; }
std::optional<std::string> TDWebDAVConnect::primary() const { return facts().primary; }
std::optional<std::string> TDWebDAVConnect::serverUser() const { return facts().serverUser; }
std::optional<std::string> TDWebDAVConnect::publicHost() const { return facts().publicHost; }
std::int64_t TDWebDAVConnect::cryptofileversion() const { return facts().cryptofileversion; }
std::optional<std::string> TDWebDAVConnect::encryptKey() const { return std::nullopt; }

std::string TDWebDAVConnect::urlOf(std::string_view path) const {
  if (TDCommonUtils::isUrlFull(path)) return std::string(path);
  return TDCommonUtils::urlAppendPath(mountUrl(), path);
}

// Runs the command to its end on the calling thread. True means only that the request started and
// finished, not that it succeeded: failures are passed on by cmdLog, and the HTTP status is left
// to the caller. When the start fails, the reason is in command.error alone and `error` stays
// untouched.
bool TDWebDAVConnect::execute(VQWDCmd& command, ErrorOut error) {
  bool done = false;
  // The handler refers to a local variable, so both ways out detach it before returning; a later
  // call would write into a dead stack frame.
  command.setCompleteEventHandler([&done] { done = true; });
  if (!command.execute()) {
    command.detachCompleteEventHandler();
    if (!command.error) command.error = connectError(kErrorUnknown);
    return false;
  }
  // The request runs on this thread's run loop, which runs until it ends.
  if (!done) runloop::RunLoop::current().runUntil([&done] { return done; });
  command.detachCompleteEventHandler();
  if (command.error) cmdLog(command, error);
  return true;
}

// Gives the log text for a failure of the HTTP connection, or nullopt when the failure has another
// source or is not to be reported.
std::optional<std::string> TDWebDAVConnect::connectLog(VQWDCmd& command, ErrorOut error) {
  const auto* connection = command.connection();
  if (!connection || !connection->error() || connection->error()->domain != kHTTPConnectionErrorDomain) {
    return std::nullopt;
  }
  auto code = connection->error()->code;
  auto format = httpFailureText(code);
  // The server check sends OPTIONS and answers a 401 or 407 with a login prompt of its own, so
  // missing credentials are no failure to report there.
  if (!format || (code == 4001 && command.protocol() == "OPTIONS")) return std::nullopt;
  auto url = stringByDecodingURLFormat(command.remoteURL).value_or(command.remoteURL);
  auto text = fmt::format(fmt::runtime(*format), url, TDCommonUtils::callStackSymbols());
  // Set before cmdLog sees the text: it fills only an empty slot, so the timeout code survives
  // instead of becoming kErrorUnknown, and callers can tell a timeout from other failures.
  if (code == 4006) setError(error, connectError(kErrorTimeout, text));
  return text;
}

// Turns a command's own error into a failure with the URL and the call stack. Errors of other
// domains are left alone. An error already in the slot is kept, and without a slot the text goes
// to stderr.
void TDWebDAVConnect::cmdLog(VQWDCmd& command, ErrorOut error) {
  if (!command.error || command.error->domain != kCommandErrorDomain) return;
  auto url = stringByDecodingURLFormat(command.remoteURL).value_or(command.remoteURL);
  std::optional<std::string> text;
  switch (command.error->code) {
    case kCommandUploadSourceFailed:
      text = fmt::format("Can not openFileStream : {}\n{}", url, TDCommonUtils::callStackSymbols());
      break;
    case kCommandParseFailed:
      text = fmt::format("Can not XML Parse : {}\n{}", url, TDCommonUtils::callStackSymbols());
      break;
    case kCommandDownloadTargetFailed: {
      const auto* reason = infoOf(*command.error, kOutputKey);
      text = fmt::format("Can not write the download : {}\n{}\n{}", url, reason ? *reason : "",
                         TDCommonUtils::callStackSymbols());
      break;
    }
    case kCommandRequestFailed: text = connectLog(command, error); break;
    default: text = fmt::format("Unknown Error : {}\n{}", url, TDCommonUtils::callStackSymbols());
  }
  if (!text) return;
  if (!error) {
    // The console log, like the shared error log line; the text is data.
    std::fprintf(stderr, "%s %s:%d %s\n", "-[TDWebDAVConnect cmdLog:error:]", "webdav_connect.cpp", __LINE__,
                 text->c_str());
  } else if (!*error) {
    *error = connectError(kErrorUnknown, *text);
  }
}

// Executes the command and judges it in two steps: an execution failure comes first, and only
// without one does the table map the HTTP status. Success means that the table yields no error.
bool TDWebDAVConnect::run(VQWDCmd& command, const StatusTable& table, ErrorOut error) {
  std::optional<DavError> failure;
  // A local slot is passed because the caller's may be null; cmdLog would then only print the
  // failure, and this method could not tell that the request had failed.
  execute(command, &failure);
  if (failure) {
    reportFailure(error, std::move(*failure));
    return false;
  }
  auto header = command.responseHeader();
  StatusInput input;
  if (header) input = StatusInput{header->statusCode, header->statusString, header->fields};
  auto mapped = mapStatus(table, input);
  if (mapped) setError(error, std::move(*mapped));
  return !mapped;
}

bool TDWebDAVConnect::isTamber(std::string_view path, bool forceCheck, ErrorOut error) {
  // The result of the check is dropped on purpose of the return below: the answer is the stored
  // fact, which the check may have just updated.
  if (forceCheck || !isDAV()) IsDAVServer(path, forceCheck, error);
  return isTamber();
}

bool TDWebDAVConnect::isTamberOfVersion(std::string_view lowest, ErrorOut error) {
  if (!isTamber("", error)) return false;
  // A server that named no version fails the test, whatever `lowest` asks for.
  auto version = tamberVersion();
  return version && TDCommonUtils::versionCheck(*version, std::string(lowest), std::nullopt);
}

// Checks the server and repeats the check while the failure counts as transient, up to
// kRetryAttempts in all. Failures are collected locally, so the caller sees only the last one, not
// those that a retry got over.
bool TDWebDAVConnect::IsDAVServer(std::string_view path, bool force, ErrorOut error) {
  bool loginCheck;
  if (force) {
    std::lock_guard lock(mutex_);
    // Clearing the flag is what makes a forced check reach the server, since IsDAVServerInternal
    // returns at once while it is set. The permission bits are cleared because readServerHeaders
    // only adds to them; the other facts stay until a header replaces them.
    facts_.isDAV = false;
    facts_.tamberPermission = 0;
    // A forced check may not open the web login; serverCheckPrompt refuses there instead.
    loginCheck = false;
  } else {
    loginCheck = !isDAV();
  }
  for (int attempt = 1;; ++attempt) {
    std::optional<DavError> failure;
    if (IsDAVServerInternal(path, loginCheck, &failure)) return true;
    // No failure here means that the server answered acceptably but named no DAV class, so false
    // is returned without an error.
    if (!failure) return isDAV();
    if (!kRetryOnTransient.contains(*failure) || attempt == kRetryAttempts) {
      reportFailure(error, std::move(*failure));
      return false;
    }
  }
}

// Sends one OPTIONS request and reads the server's facts from the answer. Certificate questions
// and logins are settled on the way, and after each the method calls itself to probe again with
// the changed settings.
bool TDWebDAVConnect::IsDAVServerInternal(std::string_view path, bool loginCheck, ErrorOut error) {
  if (isDAV()) return true;
  auto mount = mountUrl();
  {
    // Scheme, host and port of the mount URL, which holds no user information.
    auto scheme = mount.find("://");
    auto end = scheme == std::string::npos ? std::string::npos : mount.find('/', scheme + 3);
    auto server = mount.substr(0, end);
    std::lock_guard lock(mutex_);
    facts_.serverUrl = std::move(server);
  }
  // The values for the placeholders arrive with the answer to this very request, so they are cut
  // out of the address for now.
  auto target = excludeReplaceString(TDCommonUtils::urlAppendPath(mount, path));
  VQWDCmdOptions options(target, coninfo_);
  options.setRequestHeader("X-OV-Redirect", "");
  options.setRequestHeader("X-OV-Device-ID", OVInternalConf::deviceID());
  std::optional<DavError> failure;
  execute(options, &failure);
  // Both are checked because execute can leave `failure` empty although the command carries an
  // error, and the certificate details are found only in the latter.
  if (failure || options.error) {
    const auto* certificate = options.error ? infoOf(*options.error, kCertificateErrorKey) : nullptr;
    if (certificate && *certificate == "ServerSelfCertificate") {
      const auto* shown = infoOf(*options.error, kCertificateFingerprintKey);
      auto settings = coninfo_->settings();
      // Silent pinning needs all three: a fingerprint, a profile that does not validate
      // certificates, and an empty list of accepted ones. Once one is pinned, a different
      // certificate leads to the question below.
      if (shown && !settings.validatesSecureCertificate && settings.acceptedCertificates.empty()) {
        // The profile accepts self-signed certificates and has pinned none
        // yet: trust the first one on first use, and only that one after.
        coninfo_->acceptCertificate(*shown);
        TDCommonUtils::outputLog(connectError(
            0, fmt::format("Pinned the self-signed certificate of {} on first use: SHA-256 {}", serverUrl(), *shown)));
        return IsDAVServerInternal(path, loginCheck, error);
      }
      int answer = prompts::showAlert({"OVSelfServerCertificateWindowController_0",
                                       "OVSelfServerCertificateWindowController_1",
                                       {"Common_Button_NO", "Common_Button_YES"}});
      const auto* fingerprint = infoOf(*options.error, kCertificateFingerprintKey);
      if (answer == kAlertSecondButton && fingerprint) {
        // Exactly this certificate is trusted from now on, nothing else.
        coninfo_->acceptCertificate(*fingerprint);
        return IsDAVServerInternal(path, loginCheck, error);
      }
      // Also reached after a YES when no fingerprint was given, as there is then nothing to pin.
      setError(error, connectError(kErrorUnauthorized));
      return false;
    }
    if (failure) {
      reportFailure(error, std::move(*failure));
      return false;
    }
  }
  auto header = options.responseHeader();
  int status = header ? header->statusCode : 0;
  // Handled ahead of the status table, which would turn them into a final error before the user
  // could enter credentials.
  if (status == 401 || status == 407) return serverCheckPrompt(path, loginCheck, error, options);
  StatusInput input;
  if (header) input = StatusInput{status, header->statusString, header->fields};
  if (auto mapped = mapStatus(status_tables::serverCheck, input)) {
    setError(error, std::move(*mapped));
    return false;
  }
  readServerHeaders(header->fields);
  return isDAV();
}

// Takes over what the server says about itself. The lock is held throughout, so readers see the
// facts before or after the update, not in between; for that reason the code works on facts_
// directly and not through the getters, which lock too.
void TDWebDAVConnect::readServerHeaders(const HeaderFields& headers) {
  std::lock_guard lock(mutex_);
  auto& f = facts_;
  std::vector<std::string> tokens;
  bool publicweb = false, sendmail = false;
  // Header names are compared without regard to case; the length test comes first because
  // strncasecmp alone would accept a longer name with the same beginning.
  auto is = [](const std::string& name, std::string_view wanted) {
    return name.size() == wanted.size() && ::strncasecmp(name.data(), wanted.data(), wanted.size()) == 0;
  };
  auto decoded = [](const std::string& value) {
    // A value that cannot be decoded is taken as it was sent.
    return stringByDecodingURLFormat(value).value_or(value);
  };
  for (const auto& [name, value] : headers) {
    if (is(name, "DAV")) {
      if (namesDavClass(value)) f.isDAV = true;
    } else if (is(name, "X-OV-Tamber-Version")) {
      f.tamberVersion = value;
      f.isTamber = true;
    } else if (is(name, "X-OV-Tamber-Enable")) {
      if (value.empty()) continue;
      // If the header occurs more than once, the last one that is not empty counts.
      tokens.clear();
      std::string_view rest = value;
      while (true) {
        auto comma = rest.find(',');
        tokens.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (is(name, "X-OV-Readonly-Enable")) {
      // The presence of the header is enough; its value is not looked at. The same holds for the
      // two flags below.
      f.tamberPermission |= kPermissionReadOnly;
    } else if (is(name, "X-OV-Publicweb-Enable")) {
      publicweb = true;
    } else if (is(name, "X-OV-Sendmail-Enable")) {
      sendmail = true;
    } else if (is(name, "X-OV-Primary")) {
      f.primary = decoded(value);
    } else if (is(name, "X-OV-User")) {
      f.serverUser = decoded(value);
    } else if (is(name, "X-OV-Host")) {
      f.publicHost = decoded(value);
    } else if (is(name, "X-OV-CryptoFile-Enable")) {
      f.cryptofileversion = value == "2" ? 2 : 1;
    }
  }
  if (!f.publicHost) {
    f.publicHost = f.serverUrl;
  } else if (!TDCommonUtils::isUrlFull(*f.publicHost)) {
    auto scheme = f.mountUrl.substr(0, f.mountUrl.find("://"));
    f.publicHost = fmt::format("{}://{}", scheme, *f.publicHost);
  }
  while (!f.publicHost->empty() && f.publicHost->back() == '/') f.publicHost->pop_back();
  // Ties a token to its permission bit and to the header that must accompany it: Sendmail when
  // sendmailGate is set, otherwise Publicweb.
  struct Grant {
    std::string_view token;
    std::int64_t bit;
    bool sendmailGate;
  };
  static constexpr Grant grants[] = {
      {"w", kPermissionWebPublication, false},         {"u", kPermissionDelivery, false},
      {"wm", kPermissionMailWeb, true},                {"um", kPermissionMailDelivery, true},
      {"wxu", kPermissionMailAuthUsableWeb, false},    {"uxu", kPermissionMailAuthUsableDelivery, false},
      {"wx", kPermissionMailAuthWeb, false},           {"ux", kPermissionMailAuthDelivery, false},
      {"wxa", kPermissionMailAuthAnonymousWeb, false}, {"uxa", kPermissionMailAuthAnonymousDelivery, false},
  };
  // Done after the header loop because the gating headers may follow the token list. With "w,wm"
  // and only the Publicweb header, "w" sets kPermissionWebPublication and "wm" sets nothing.
  for (const auto& token : tokens) {
    for (const auto& grant : grants) {
      if (token == grant.token && (grant.sendmailGate ? sendmail : publicweb)) f.tamberPermission |= grant.bit;
    }
  }
  auto username = coninfo_->settings().username;
  f.user = username.empty() ? localUserName() : username;
  // The placeholders of the mount URL take their values now.
  f.mountUrl = substitutePlaceholders(f.mountUrl, f.primary, f.user);
}

// Unlike substitutePlaceholders, this leaves the double slash that a removed placeholder may
// cause.
std::string TDWebDAVConnect::excludeReplaceString(std::string_view url) const {
  auto text = decodedURL(url);
  replaceAll(text, "${user}", "");
  replaceAll(text, "${primary}", "");
  return stringByEncodingURLFormat(text);
}

std::string TDWebDAVConnect::replaceUserPath(std::string_view url) const {
  // One snapshot, so that primary and user stem from the same state.
  auto f = facts();
  return substitutePlaceholders(url, f.primary, f.user);
}

// Answers a 401 or 407 of the server check; the caller has seen the status, so the header exists.
// The proxy login comes first, then the plain login form, then the web login the server redirects
// to. Accepted input is stored in the shared settings and the check runs again, which may lead
// back here until it passes or the user declines.
bool TDWebDAVConnect::serverCheckPrompt(std::string_view path, bool loginCheck, ErrorOut error,
                                        const VQWDCmd& options) {
  const auto& header = options.responseHeader();
  auto retry = [&] { return IsDAVServerInternal(path, loginCheck, error); };
  auto refuse = [&] {
    setError(error, connectError(kErrorUnauthorized));
    return false;
  };
  auto settings = coninfo_->settings();
  if (header->statusCode == 407) {
    auto answer = prompts::showLoginForm({"TDWebDAVConnect_0", "", settings.proxyUsername, true, settings.proxyPassword});
    if (!answer.accepted) return refuse();
    coninfo_->update([&](HttpConnectSettings& s) {
      s.isUseProxyAuthorization = true;
      s.proxyUsername = answer.username;
      s.proxyPassword = answer.password;
      // The stored scheme belonged to the earlier credentials, so it is dropped along with them.
      s.proxyAuthenticationScheme.reset();
    });
    return retry();
  }
  // This header decides between the two logins: without it the form asks for name and password,
  // with it its value is the address of the web login.
  auto redirect = TDCommonUtils::getObjectFromDictionaryIgnoreCase(header->fields, "X-OV-Redirect");
  if (!redirect) {
    auto answer = prompts::showLoginForm({"", "", settings.username, false, settings.password});
    if (!answer.accepted) return refuse();
    coninfo_->update([&](HttpConnectSettings& s) {
      s.isUseAuthorization = true;
      s.username = answer.username;
      s.password = answer.password;
      s.authenticationScheme.reset();
    });
    return retry();
  }
  if (!loginCheck) return refuse();
  // A finished web login stores its flag below. Being redirected again with a flag set means that
  // login did not satisfy the server, so this stops instead of opening the window over and over.
  if (settings.servletLoginFlag != 0) {
    prompts::showAlert({"Common_Error_Title", "TDWebDAVConnect_6", {"Common_Button_OK"}});
    return refuse();
  }
  // A proxy set in the profile that is not the system's needs the user's consent before the web
  // login opens; any answer but YES refuses.
  if (settings.isUseProxy && !settings.isUseSystemProxy) {
    if (prompts::showAlert({"Common_Confirm_Title", "TDWebDAVConnect_7", {"Common_Button_NO", "Common_Button_YES"}}) !=
        kAlertSecondButton) {
      return refuse();
    }
  }
  auto login = prompts::showWebLogin({*redirect, serverUrl(), settings.username, settings.password,
                                      settings.clientCertificates, settings.acceptedCertificates});
  // A login that failed with a message is reported under its own domain, so that it can be told
  // from one that was merely not completed.
  if (login.errorMessageKey) {
    setError(error, DavError{kOVAuthErrorDomain, -1, {{kAuthErrorMessageKey, *login.errorMessageKey}}});
    return false;
  }
  if (!login.success) return refuse();
  coninfo_->update([&](HttpConnectSettings& s) {
    s.username = login.username;
    s.servletLoginFlag = login.servletLoginFlag;
    // If the password was changed during the login, it also replaces the current one, so the next
    // request uses the new password.
    if (login.newpassword) {
      s.newpassword = login.newpassword;
      s.password = *login.newpassword;
    }
  });
  // The session cookie must be stored before the retry, which otherwise would go out without the
  // session just opened.
  coninfo_->setCookieValue(login.sessionCookie, serverUrl());
  return retry();
}

}  // namespace quarn::disk
