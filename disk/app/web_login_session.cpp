/*
 * Runs one web login through to a single result. begin() loads the saved cookies and listens for
 * jump links. navigate() applies the login rules, and when it answers startExchange the caller
 * passes that navigation to exchange(), which sends it as a POST of its own. The stream's end, its
 * error or the time limit leads to exchangeEnded(), which turns the answer into success or
 * failure. Both outcomes meet in report(), which lets the first one through, cleans up and calls
 * the finish callback last.
 */
#include "disk/app/web_login_session.h"

#include <cstdio>

#include "disk/app/app_delegate.h"
#include "disk/app/login_cookies.h"
#include "disk/webdav/common_utils.h"
#include "disk/webdav/cookie_storage.h"
#include "disk/webdav/text_helpers.h"
#include "platform/notifications/notification_center.h"

namespace quarn::disk {
namespace {

constexpr const char* kDeviceIDHeader = "X-OV-Device-ID";

// Removing goes through an expired copy: the storage drops the cookie of the
// same name, domain and path.
void removeFromStorage(HttpCookie cookie) {
  cookie.expires = cookieTimeOfUnixSeconds(0);
  HttpCookieStorage::shared().setCookie(cookie);
}

// The exchange's answer is a small XML document; anything beyond this is no
// answer of a login server and is not buffered.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

}  // namespace

// Receives the stream's callbacks and buffers the answer. The timer was set on the run loop of the
// thread that called exchange(), so this object must be destroyed on that thread for the cancel to
// reach it.
struct WebLoginSession::Exchange : http::StreamClient {
  explicit Exchange(WebLoginSession& owner) : owner(owner) {}
  ~Exchange() override {
    if (timer) runloop::RunLoop::current().cancelTimer(*timer);
  }

  // Bytes of a refused or oversized answer are not kept; the end decides.
  void streamBytes(const char* bytes, std::size_t count) override {
    auto head = stream->responseHead();
    if (!head || head->statusCode != 200 || tooLarge) return;
    // With 1,048,000 bytes held, 600 more would make 1,048,600, above the limit of 1,048,576: the
    // buffer is emptied and later bytes are ignored until the stream ends.
    if (body.size() + count > kMaxAnswerBytes) {
      tooLarge = true;
      body.clear();
      return;
    }
    body.append(bytes, count);
  }
  void streamEnd() override { owner.exchangeEnded(); }
  void streamError(const http::StreamFailure& failure) override {
    std::fprintf(stderr, "tamberdisk: the web login's exchange failed: %s\n", failure.message.c_str());
    // Set before exchangeEnded(), which could otherwise take an answer that broke off after a 200
    // head for a complete one.
    failed = true;
    owner.exchangeEnded();
  }

  WebLoginSession& owner;
  std::string url;
  std::unique_ptr<http::HttpStream> stream;
  std::string body;
  bool failed = false;
  bool tooLarge = false;
  std::optional<runloop::RunLoop::TimerId> timer;
};

// authURL_ is built from request_, which must therefore be declared ahead of it: members are
// initialised in the order of their declaration.
WebLoginSession::WebLoginSession(prompts::WebLoginRequest request, std::string deviceID, Finished finished)
    : request_(std::move(request)),
      deviceID_(std::move(deviceID)),
      authURL_(weblogin::buildAuthURL(request_.url, request_.originUrl, request_.username, request_.password)),
      onFinished_(std::move(finished)) {}

// Destruction is silent: the subscription ends and a running stream is closed, but the finish
// callback is not called.
WebLoginSession::~WebLoginSession() {
  *alive_ = false;
  if (jumpObserver_) notifications::NotificationCenter::defaultCenter().removeObserver(*jumpObserver_);
  if (exchange_ && exchange_->stream) exchange_->stream->close();
}

http::HeaderFields WebLoginSession::pageHeaders() const {
  return {{"Content-Type", weblogin::kFormContentType}, {kDeviceIDHeader, deviceID_}};
}

std::vector<HttpCookie> WebLoginSession::begin(Jump jump) {
  loadLoginCookies();
  auto& storage = HttpCookieStorage::shared();
  auto saved = storage.cookies();
  // Cookies that are not handed to the web view leave the storage too. exchange() sends from the
  // storage, so an old session-only cookie would otherwise travel with the new login.
  auto transfer = weblogin::cookiesToTransfer(saved, CookieJar().now());
  for (const auto& cookie : saved)
    if (std::find(transfer.begin(), transfer.end(), cookie) == transfer.end()) removeFromStorage(cookie);
  std::weak_ptr<bool> alive = alive_;
  jumpObserver_ = notifications::NotificationCenter::defaultCenter().addObserver(
      kLoginWebviewJumpNotification, nullptr, [this, alive, jump = std::move(jump)](const auto& note) {
        // The weak pointer must be tested first, because finished_ is read through `this`, which
        // may be gone.
        if (alive.expired() || finished_) return;
        auto it = note.userInfo.find("url");
        if (it == note.userInfo.end()) return;
        // The pointer form of any_cast gives null for a value that is no std::string, where the
        // reference form would throw.
        const auto* url = std::any_cast<std::string>(&it->second);
        if (url == nullptr) return;
        if (!weblogin::acceptJump(*url, authURL_)) {
          std::fprintf(stderr, "tamberdisk: a login link to another host than the login's was ignored\n");
          return;
        }
        jump(*url);
      });
  return transfer;
}

weblogin::NavigationAction WebLoginSession::navigate(const weblogin::Navigation& navigation) {
  // Once the result is out, pages load as usual and no password is captured.
  if (finished_) return weblogin::NavigationAction::allow;
  auto verdict = weblogin::decideNavigation(navigation, authURL_, request_.originUrl);
  // A verdict without a password leaves one captured earlier in place.
  if (verdict.newpassword) newpassword_ = verdict.newpassword;
  return verdict.action;
}

void WebLoginSession::passwordFieldRead(std::string value) { newpassword_ = std::move(value); }

void WebLoginSession::webViewCookie(const HttpCookie& cookie) { HttpCookieStorage::shared().setCookie(cookie); }

bool WebLoginSession::offersClientIdentity(const std::string& host) const {
  return request_.clientIdentity && weblogin::offersClientIdentity(host, authURL_, request_.originUrl);
}

void WebLoginSession::exchange(const weblogin::Navigation& cancelled, const std::vector<HttpCookie>& webViewCookies) {
  // A second call while an exchange is running, or after the result, is ignored.
  if (finished_ || exchange_) return;
  for (const auto& cookie : webViewCookies) HttpCookieStorage::shared().setCookie(cookie);
  // Taken from the web view's own cookies rather than the storage; exchangeEnded() needs it later
  // to decrypt an etoken.
  servletSessionCookie_ = weblogin::servletSessionCookie(webViewCookies, authURL_);

  auto target = weblogin::parseUrl(cancelled.url);
  if (!target) return fail(std::nullopt);
  http::StreamRequest request;
  request.method = "POST";
  // A cancelled GET of "/login/login.go?ad=clientloginresponse&a=1" is posted to "/login/login.go"
  // with the body "ad=clientloginresponse&a=1&sso=false&logout=true".
  request.url = weblogin::withoutQuery(cancelled.url);
  // The parameters travel in the body; a form that was posted has them there
  // rather than in its URL.
  request.body = weblogin::navigationParameters(cancelled).value_or("") + weblogin::kExchangeBodySuffix;
  request.headers = pageHeaders();
  // The jar picks the stored cookies that apply to the request's URL; if it yields no header, none
  // is sent.
  CookieJar jar;
  for (const auto& cookie : HttpCookieStorage::shared().cookies()) jar.store(cookie);
  if (auto cookies = jar.cookieHeader(request.url)) request.headers.emplace_back("Cookie", *cookies);
  // A redirect comes back as the answer itself, and as its status is not 200, exchangeEnded()
  // fails the login.
  request.followRedirects = false;
  request.pinnedCertificates = request_.pinnedCertificates;
  if (offersClientIdentity(target->host)) request.clientIdentity = request_.clientIdentity;

  exchange_ = std::make_unique<Exchange>(*this);
  exchange_->url = request.url;
  try {
    exchange_->stream = std::make_unique<http::HttpStream>(request, *exchange_);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tamberdisk: the web login's exchange could not start: %s\n", error.what());
    // Dropped before fail(), because report() closes the stream of an existing exchange_ and this
    // one has no stream.
    exchange_.reset();
    return fail(std::nullopt);
  }
  std::weak_ptr<bool> alive = alive_;
  exchange_->timer = runloop::RunLoop::current().after(kTimeLimit, [this, alive] {
    if (alive.expired() || !exchange_) return;
    std::fprintf(stderr, "tamberdisk: the web login's exchange got no answer within %lld s\n",
                 static_cast<long long>(kTimeLimit.count()));
    // The timer has fired, so its id is forgotten and the destructor does not cancel it. Marking
    // the failure next keeps a 200 head with a partial body from counting as an answer.
    exchange_->timer.reset();
    exchange_->failed = true;
    exchange_->stream->close();
    exchangeEnded();
  });
}

void WebLoginSession::exchangeEnded() {
  // The end may be reported again after the result is out; such a call stops here.
  if (finished_ || !exchange_) return;
  auto& done = *exchange_;
  auto head = done.stream->responseHead();
  if (head) {
    for (const auto& [name, value] : head->fields)
      if (equalIgnoringASCIICase(name, "Set-Cookie")) {
        // The request's URL supplies the domain and path that a Set-Cookie field may omit. This
        // runs before the status is checked, so cookies of a refused exchange are stored as well.
        CookieJar jar;
        jar.storeSetCookie(value, done.url);
        for (const auto& cookie : jar.cookies()) HttpCookieStorage::shared().setCookie(cookie);
      }
  }
  bool wipe = false;
  if (head)
    if (auto config = TDCommonUtils::getObjectFromDictionaryIgnoreCase(head->fields, weblogin::kDeviceConfigHeader))
      wipe = weblogin::wipeRequested(*config);
  if (done.failed || done.tooLarge || !head || head->statusCode != 200) return fail(std::nullopt);
  auto answer = weblogin::parseAnswer(done.body);
  if (!answer) return fail(std::nullopt);
  auto identifier = weblogin::sessionIdentifier(*answer, servletSessionCookie_);
  if (!identifier) {
    if (wipe)
      std::fprintf(stderr, "tamberdisk: the login server asked to wipe this device without a session; the login "
                           "failed\n");
    else if (answer->etoken)
      std::fprintf(stderr, "tamberdisk: the login server's encrypted token could not be read with the session "
                           "cookie; the login failed\n");
    return fail(std::nullopt);
  }
  succeed(*answer, *identifier);
}

void WebLoginSession::succeed(const weblogin::Answer& answer, const std::string& sessionIdentifier) {
  prompts::WebLoginAnswer result;
  result.success = true;
  result.username = answer.username;
  result.newpassword = newpassword_;
  result.servletLoginFlag = answer.servletLoginFlag;
  result.sessionCookie = weblogin::sessionCookieValue(sessionIdentifier, answer.cookiePath);
  report(std::move(result));
}

void WebLoginSession::loadFailed(weblogin::LoadFailure failure) {
  auto verdict = weblogin::judgeLoadFailure(failure);
  if (verdict.endsLogin) fail(verdict.messageKey);
}

void WebLoginSession::giveUp() { fail(std::nullopt); }

void WebLoginSession::fail(std::optional<std::string> messageKey) {
  prompts::WebLoginAnswer result;
  result.errorMessageKey = std::move(messageKey);
  report(std::move(result));
}

void WebLoginSession::report(prompts::WebLoginAnswer answer) {
  if (finished_) return;
  // Set before the cleanup, so that a call set off by closing the stream finds the session done
  // and returns early.
  finished_ = true;
  if (exchange_) {
    // The report may come from inside one of the exchange's callbacks, and
    // the session may be gone once `finished` returns: the exchange lives
    // until the run loop's next turn.
    exchange_->stream->close();
    runloop::RunLoop::current().post([done = std::shared_ptr<Exchange>(std::move(exchange_))] {});
  }
  if (jumpObserver_) {
    notifications::NotificationCenter::defaultCenter().removeObserver(*jumpObserver_);
    jumpObserver_.reset();
  }
  // Session-only and expired cookies are removed before saveLoginCookies() runs. The new session
  // cookie is not lost by this, since succeed() puts it into the answer as text.
  auto now = CookieJar().now();
  for (const auto& cookie : HttpCookieStorage::shared().cookies())
    if (!cookie.expires || *cookie.expires < now) removeFromStorage(cookie);
  saveLoginCookies();
  // Moved into a local because the callback may destroy the session, and onFinished_ with it,
  // while it runs. No member may be touched after the call.
  auto finished = std::move(onFinished_);
  if (finished) finished(answer);
}

}  // namespace quarn::disk
