#pragma once
// One web login, as the login window drives it: the window shows the pages
// and reports what happens in them; the session applies the rules of
// web_login.h, runs the final exchange with the storage server's login
// (an HTTP POST on the calling thread's run loop) and reports the result
// exactly once. Everything runs on one thread, the one that made the session
// (the main thread in the application).
//
// Cookies: the process's shared HTTP cookie storage holds the login's cookies.
// begin() restores the saved ones and hands the window those it should put
// into its fresh, non-persistent cookie store; the window reports every
// cookie its pages set (webViewCookie); the exchange sends the storage's
// cookies; at the end, session-only and expired cookies are dropped and the
// rest saved (login_cookies.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/app/web_login.h"
#include "disk/webdav/http_cookie.h"
#include "platform/http/http_stream.h"
#include "platform/prompts/prompts.h"
#include "platform/runloop/run_loop.h"

namespace quarn::disk {

class WebLoginSession {
public:
  using Finished = std::function<void(const prompts::WebLoginAnswer&)>;
  using Jump = std::function<void(const std::string& url)>;

  // Time limit of the login page's load and of the exchange.
  static constexpr std::chrono::seconds kTimeLimit{120};

  // `finished` is called once, on this thread, with the result; the session
  // may be destroyed from inside it.
  WebLoginSession(prompts::WebLoginRequest request, std::string deviceID, Finished finished);
  ~WebLoginSession();
  WebLoginSession(const WebLoginSession&) = delete;
  WebLoginSession& operator=(const WebLoginSession&) = delete;

  // The login URL with the connection's values filled in.
  const std::string& authURL() const { return authURL_; }
  const std::string& serverUrl() const { return request_.originUrl; }
  // The POST that opens the login page, and its headers.
  weblogin::PageRequest pageRequest() const { return weblogin::loginPageRequest(authURL_); }
  http::HeaderFields pageHeaders() const;

  // Restores the saved cookies and answers those for the window's cookie
  // store, in order; starts following jump links ("LoginWebviewJumpNotification"):
  // an accepted one is handed to `jump` for the window to load.
  std::vector<HttpCookie> begin(Jump jump);

  // The window's navigation; on startExchange it cancels the navigation and
  // calls exchange().
  weblogin::NavigationAction navigate(const weblogin::Navigation& navigation);
  // The value of the page's "newpassword" field (allowReadingPasswordField).
  void passwordFieldRead(std::string value);
  // A cookie the login pages set.
  void webViewCookie(const HttpCookie& cookie);
  // Runs the exchange for the cancelled navigation with the cookies of the
  // window's store, which the window then empties.
  void exchange(const weblogin::Navigation& cancelled, const std::vector<HttpCookie>& webViewCookies);
  // A load of the login pages failed.
  void loadFailed(weblogin::LoadFailure failure);
  // The user gave up (closed the window or went back).
  void giveUp();

  bool isFinished() const { return finished_; }
  // Whether `host` gets the connection's client identity.
  bool offersClientIdentity(const std::string& host) const;
  const prompts::WebLoginRequest& request() const { return request_; }

  struct Exchange;

private:
  void succeed(const weblogin::Answer& answer, const std::string& sessionIdentifier);
  void fail(std::optional<std::string> messageKey);
  void report(prompts::WebLoginAnswer answer);
  void exchangeEnded();

  prompts::WebLoginRequest request_;
  std::string deviceID_;
  std::string authURL_;
  Finished onFinished_;
  bool finished_ = false;
  std::optional<std::string> newpassword_;
  std::optional<std::string> servletSessionCookie_;
  std::unique_ptr<Exchange> exchange_;
  std::optional<std::uint64_t> jumpObserver_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarn::disk
