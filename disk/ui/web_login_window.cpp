/*
 * Runs one login in a modal browser window and returns its answer. Navigations, cookies, load
 * results and certificate requests arrive as WebEngine callbacks and are passed to a
 * WebLoginSession, which decides what happens next. LoginPage pairs each main-frame navigation
 * with the form report the injected script printed just before it. When the session wants to
 * perform a request itself, the page's navigation is refused and the session receives the request
 * along with the view's cookies. Handlers refer to locals of runWebLoginWindow, so they are
 * disconnected and the page deleted before those locals go.
 */
#include "disk/ui/web_login_window.h"

#include <QCryptographicHash>
#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineClientCertificateSelection>
#include <QWebEngineClientCertificateStore>
#include <QWebEngineCookieStore>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "disk/app/web_login_session.h"
#include "disk/ui/texts.h"
#include "disk/webdav/internal_conf.h"

namespace quarn::disk::ui {
namespace {

// Must stay identical to the literal inside kFormCaptureScript: javaScriptConsoleMessage finds
// reports by this prefix and cuts off exactly its length before parsing the JSON.
constexpr const char* kFormMark = "quarn-web-login-form:";

// Reports each form submission before it goes out, whether the user or the
// page's own script submits. The capturing listener sees submissions whose
// handlers stop the event; the bubbling one, run after the page's handlers,
// sees the fields as they finally are. The last report wins.
constexpr const char* kFormCaptureScript = R"JS((function () {
  if (window.__quarnFormCapture) return;
  window.__quarnFormCapture = true;
  function report(form) {
    try {
      if (!(form instanceof HTMLFormElement)) return;
      var body = new URLSearchParams(new FormData(form)).toString();
      console.log('quarn-web-login-form:' +
                  JSON.stringify({method: (form.method || 'get').toUpperCase(), action: form.action, body: body}));
    } catch (e) {}
  }
  document.addEventListener('submit', function (event) { report(event.target); }, true);
  window.addEventListener('submit', function (event) { if (!event.defaultPrevented) report(event.target); }, false);
  var submit = HTMLFormElement.prototype.submit;
  HTMLFormElement.prototype.submit = function () { report(this); return submit.apply(this, arguments); };
})();)JS";

// Yields null when the page has no such field, which lets the caller tell a missing field from one
// left empty.
constexpr const char* kNewPasswordFieldScript =
    "(function () { var e = document.getElementsByName('newpassword')[0]; return e ? String(e.value) : null; })()";

// Chromium's network errors of the secure connection (handshake, protocol,
// client certificate), reported in the connection domain.
bool isSecureConnectionError(int code) {
  static constexpr int kCodes[] = {-107, -110, -111, -112, -113, -114, -117, -123, -125, -126, -129,
                                   -134, -135, -141, -142, -148, -149, -150, -151, -153, -159, -164,
                                   -167, -172};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// The order of the tests matters. An HTTP error status is ignored whatever its code, and so is an
// abort in any domain. Only then are secure connection errors separated from the rest: in the
// connection domain -107 gives tlsFailure, while -105, which is not in the list, gives other.
weblogin::LoadFailure classify(const QWebEngineLoadingInfo& info) {
  // A navigation this login cancelled, or one replaced by the next.
  constexpr int kAborted = -3;
  if (info.errorDomain() == QWebEngineLoadingInfo::HttpErrorDomain) return weblogin::LoadFailure::ignored;
  if (info.errorCode() == kAborted) return weblogin::LoadFailure::ignored;
  if (info.errorDomain() == QWebEngineLoadingInfo::CertificateErrorDomain) return weblogin::LoadFailure::tlsFailure;
  if (info.errorDomain() == QWebEngineLoadingInfo::ConnectionErrorDomain && isSecureConnectionError(info.errorCode()))
    return weblogin::LoadFailure::tlsFailure;
  return weblogin::LoadFailure::other;
}

// Qt marks a cookie meant for subdomains with a leading dot, while HttpCookie keeps a flag and a
// bare lower-case domain. So ".Example.com" becomes "example.com" with hostOnly false, and
// "example.com" keeps hostOnly true. A cookie without a domain takes the origin's host and counts
// as host-only.
HttpCookie fromQt(const QNetworkCookie& cookie, const QUrl& origin) {
  HttpCookie converted;
  converted.name = cookie.name().toStdString();
  converted.value = cookie.value().toStdString();
  std::string domain = cookie.domain().toStdString();
  converted.hostOnly = domain.empty() || domain.front() != '.';
  if (!converted.hostOnly) domain.erase(0, 1);
  if (domain.empty()) domain = origin.host().toStdString();
  converted.domain = QString::fromStdString(domain).toLower().toStdString();
  converted.path = cookie.path().isEmpty() ? "/" : cookie.path().toStdString();
  // A session cookie leaves expires unset, and toQt relies on that to make it a session cookie
  // again.
  if (!cookie.isSessionCookie()) converted.expires = cookieTimeOfUnixSeconds(cookie.expirationDate().toSecsSinceEpoch());
  converted.secure = cookie.isSecure();
  converted.httpOnly = cookie.isHttpOnly();
  return converted;
}

QNetworkCookie toQt(const HttpCookie& cookie) {
  QNetworkCookie converted(QByteArray::fromStdString(cookie.name), QByteArray::fromStdString(cookie.value));
  // Restores the leading dot that fromQt removed. Without it a cookie shared with subdomains would
  // return as host-only.
  converted.setDomain(QString::fromStdString(cookie.hostOnly ? cookie.domain : "." + cookie.domain));
  converted.setPath(QString::fromStdString(cookie.path));
  if (cookie.expires)
    converted.setExpirationDate(QDateTime::fromSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::seconds>(cookie.expires->time_since_epoch()).count()));
  converted.setSecure(cookie.secure);
  converted.setHttpOnly(cookie.httpOnly);
  return converted;
}

// PEM text is tried as RSA first and then as EC, because QSslKey must be told the algorithm and is
// null when the text does not fit it. Returns nothing if neither fits.
std::optional<QSslKey> privateKey(const std::string& pem) {
  for (auto algorithm : {QSsl::Rsa, QSsl::Ec}) {
    QSslKey key(QByteArray::fromStdString(pem), algorithm, QSsl::Pem, QSsl::PrivateKey);
    if (!key.isNull()) return key;
  }
  return std::nullopt;
}

// The page: navigations go through the session's rules, form submissions
// are heard through the console.
class LoginPage : public QWebEnginePage {
public:
  // The session is held by reference and must outlive the page.
  LoginPage(QWebEngineProfile* profile, WebLoginSession& session, QObject* parent)
      : QWebEnginePage(profile, parent), session_(session) {}

  std::function<void(const weblogin::Navigation&)> onExchange;
  std::function<void(std::optional<std::string>)> onFail;

protected:
  // Console output without the mark, or whose remainder is not a JSON object, leaves the previous
  // report in place. The action passes through QUrl with full encoding so that it is spelled the
  // same way as the target it is compared with in acceptNavigationRequest.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) override {
    if (!message.startsWith(kFormMark)) return;
    auto report = QJsonDocument::fromJson(message.mid(int(std::char_traits<char>::length(kFormMark))).toUtf8());
    if (!report.isObject()) return;
    auto object = report.object();
    submitted_ = Submission{object.value("method").toString().toStdString(),
                            QUrl(object.value("action").toString()).toString(QUrl::FullyEncoded).toStdString(),
                            object.value("body").toString().toStdString()};
  }

  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    if (session_.isFinished()) return false;
    // Frames inside the page load freely and return before the report is taken, so a frame's
    // navigation cannot use up a submission that belongs to the main frame.
    if (!isMainFrame) return true;
    std::string target = url.toString(QUrl::FullyEncoded).toStdString();
    auto submission = std::move(submitted_);
    // Moving from an optional leaves it engaged, so it is reset explicitly. A report serves one
    // main-frame navigation at most; otherwise an old body could be attached to a later one.
    submitted_.reset();
    if (url.scheme() == "http") {
      // Login pages travel only over a secure connection.
      if (onFail) onFail(weblogin::kErrorNoSSL);
      return false;
    }
    weblogin::Navigation navigation{target};
    // All three conditions are needed to treat the navigation as the reported submission. The
    // target's fragment is dropped first, so "/login#top" matches the action "/login" on the same
    // host. Without a match the navigation keeps its default method and body.
    if (type == NavigationTypeFormSubmitted && submission && submission->action == withoutFragment(target)) {
      navigation.method = submission->method;
      if (submission->method == "POST") navigation.body = submission->body;
    }
    switch (session_.navigate(navigation)) {
      case weblogin::NavigationAction::allow: return true;
      case weblogin::NavigationAction::allowReadingPasswordField:
        // The result arrives later through the callback, possibly while the page is being
        // destroyed, so the lambda captures the session and not the page. An invalid or null
        // result means there was no field to read, and the session is not told.
        runJavaScript(kNewPasswordFieldScript, [&session = session_](const QVariant& value) {
          if (value.isValid() && !value.isNull()) session.passwordFieldRead(value.toString().toStdString());
        });
        return true;
      case weblogin::NavigationAction::startExchange:
        // Out of the page's call: the exchange reads and clears the cookie store.
        QTimer::singleShot(0, this, [this, navigation] {
          if (onExchange) onExchange(navigation);
        });
        return false;
    }
    return true;
  }

private:
  struct Submission {
    std::string method;
    std::string action;
    std::string body;
  };
  static std::string withoutFragment(const std::string& url) { return url.substr(0, url.find('#')); }

  WebLoginSession& session_;
  std::optional<Submission> submitted_;
};

}  // namespace

prompts::WebLoginAnswer runWebLoginWindow(const prompts::WebLoginRequest& request) {
  std::optional<prompts::WebLoginAnswer> answer;
  QDialog window;
  window.setWindowTitle(text("TDLoginForm_0"));
  window.resize(900, 700);
  // Closing is queued instead of done at once, so an answer that comes before window.exec() has
  // started still ends the dialog once its event loop runs.
  auto finish = [&](const prompts::WebLoginAnswer& result) {
    answer = result;
    QTimer::singleShot(0, &window, [&window] { window.done(0); });
  };
  WebLoginSession session(request, OVInternalConf::deviceID(), finish);

  // One private profile per login: nothing of one login's pages stays for
  // the next but the cookies the session saves.
  auto* profile = new QWebEngineProfile(&window);
  profile->setHttpUserAgent(QString::fromStdString(weblogin::userAgent()));
  QWebEngineScript capture;
  capture.setName("form-capture");
  capture.setSourceCode(kFormCaptureScript);
  // The script must run before the page's own scripts and in their world, so that the replaced
  // submit function is the one they call. Subframes are left out, in line with
  // acceptNavigationRequest, which does not match their navigations with reports.
  capture.setInjectionPoint(QWebEngineScript::DocumentCreation);
  capture.setWorldId(QWebEngineScript::MainWorld);
  capture.setRunsOnSubFrames(false);
  profile->scripts()->insert(capture);

  std::optional<QSslCertificate> identity;
  // An identity exists only if both the certificate and its key can be read. Otherwise it stays
  // empty and certificate requests are answered with none. The first certificate in the PEM text
  // is the one used.
  if (request.clientIdentity) {
    auto certificates = QSslCertificate::fromData(QByteArray::fromStdString(request.clientIdentity->certificatePem));
    auto key = privateKey(request.clientIdentity->privateKeyPem);
    if (!certificates.isEmpty() && key) {
      identity = certificates.first();
      profile->clientCertificateStore()->add(*identity, *key);
    }
  }

  // The cookies in the view's store, as the exchange needs them.
  std::vector<HttpCookie> viewCookies;
  auto* store = profile->cookieStore();
  // Name, domain and path together identify a cookie, so a new value replaces the old entry
  // instead of standing beside it. Two cookies with the same name but paths "/" and "/app" are
  // both kept.
  QObject::connect(store, &QWebEngineCookieStore::cookieAdded, &window, [&](const QNetworkCookie& cookie) {
    auto converted = fromQt(cookie, QUrl(QString::fromStdString(session.authURL())));
    std::erase_if(viewCookies, [&](const HttpCookie& c) {
      return c.name == converted.name && c.domain == converted.domain && c.path == converted.path;
    });
    viewCookies.push_back(converted);
    session.webViewCookie(converted);
  });
  QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, &window, [&](const QNetworkCookie& cookie) {
    auto converted = fromQt(cookie, QUrl(QString::fromStdString(session.authURL())));
    std::erase_if(viewCookies, [&](const HttpCookie& c) {
      return c.name == converted.name && c.domain == converted.domain && c.path == converted.path;
    });
  });

  auto* page = new LoginPage(profile, session, &window);
  page->onFail = [&](std::optional<std::string> key) {
    if (key == weblogin::kErrorNoSSL)
      session.loadFailed(weblogin::LoadFailure::insecureRequired);
    else
      session.loadFailed(weblogin::LoadFailure::other);
  };
  page->onExchange = [&](const weblogin::Navigation& navigation) {
    // Copied before the store and the list are emptied, since the exchange still needs the
    // cookies. The list is cleared directly because the store reports its removals asynchronously.
    auto cookies = viewCookies;
    store->deleteAllCookies();
    viewCookies.clear();
    session.exchange(navigation, cookies);
  };
  // A page that does not load within the time limit ends the login, as a
  // request that timed out would.
  QTimer loadLimit;
  loadLimit.setSingleShot(true);
  QObject::connect(&loadLimit, &QTimer::timeout, &window, [&] {
    std::fprintf(stderr, "tamberdisk: the login page did not load within %lld s\n",
                 static_cast<long long>(WebLoginSession::kTimeLimit.count()));
    // If stopping is reported as an aborted load, classify turns it into ignored, so the timeout
    // remains the failure that counts.
    page->triggerAction(QWebEnginePage::Stop);
    session.loadFailed(weblogin::LoadFailure::other);
  });
  QObject::connect(page, &QWebEnginePage::loadingChanged, &window, [&](const QWebEngineLoadingInfo& info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
      // Starting a running timer restarts it, so the limit applies to each load and not to the
      // whole login, which may wait on the user for longer.
      loadLimit.start(WebLoginSession::kTimeLimit);
      return;
    }
    loadLimit.stop();
    if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
    auto failure = classify(info);
    if (failure != weblogin::LoadFailure::ignored)
      std::fprintf(stderr, "tamberdisk: the login page did not load (%d): %s\n", info.errorCode(),
                   info.errorString().toStdString().c_str());
    session.loadFailed(failure);
  });
  QObject::connect(page, &QWebEnginePage::certificateError, &window, [&](const QWebEngineCertificateError& error) {
    // Only a certificate the user already accepted for the server, exactly.
    auto chain = error.certificateChain();
    // The handler receives a const reference, but accepting and rejecting are non-const; the copy
    // refers to the same pending decision. Pins are compared as text, so they must be lower-case
    // hexadecimal SHA-256 digests of the server's own certificate, the first in the chain.
    auto copy = error;
    if (!chain.isEmpty() &&
        request.pinnedCertificates.count(chain.first().digest(QCryptographicHash::Sha256).toHex().toStdString()))
      copy.acceptCertificate();
    else
      copy.rejectCertificate();
  });
  QObject::connect(page, &QWebEnginePage::selectClientCertificate, &window,
                   [&](QWebEngineClientCertificateSelection selection) {
                     // The identity is offered only to hosts the session approves and only if it
                     // is among the certificates WebEngine lists. In all other cases the handshake
                     // continues without a client certificate.
                     if (identity && session.offersClientIdentity(selection.host().host().toStdString()))
                       for (const auto& offered : selection.certificates())
                         if (offered == *identity) return selection.select(offered);
                     selection.selectNone();
                   });

  auto* view = new QWebEngineView(&window);
  view->setPage(page);
  auto* back = new QPushButton(text("Common_Button_Cancel"), &window);
  QObject::connect(back, &QPushButton::clicked, &window, [&] { session.giveUp(); });
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(view, 1);
  layout->addWidget(back, 0, Qt::AlignLeft);

  // The session keeps this callback as its way to send the view to another address. The cookies it
  // returns are put into the store before the first page is requested.
  auto transfer = session.begin([&](const std::string& url) {
    QWebEngineHttpRequest jump(QUrl(QString::fromStdString(url)));
    page->load(jump);
  });
  for (const auto& cookie : transfer)
    store->setCookie(toQt(cookie), QUrl(QString::fromStdString("https://" + cookie.domain)));

  auto pageRequest = session.pageRequest();
  QWebEngineHttpRequest open(QUrl(QString::fromStdString(pageRequest.url)), QWebEngineHttpRequest::Post);
  open.setPostData(QByteArray::fromStdString(pageRequest.body));
  for (const auto& [name, value] : session.pageHeaders())
    open.setHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  page->load(open);

  window.exec();
  loadLimit.stop();
  // Closed by the user before the login ended: given up.
  if (!answer) session.giveUp();
  // These handlers capture locals such as viewCookies and session, which are destroyed before the
  // window. The profile belongs to the window and lives longer, so its signals must no longer
  // reach them.
  QObject::disconnect(store, nullptr, &window, nullptr);
  QObject::disconnect(page, nullptr, &window, nullptr);
  // The page goes before its profile.
  delete view;
  delete page;
  // An empty answer is returned if giving up produced none through finish.
  return answer.value_or(prompts::WebLoginAnswer{});
}

}  // namespace quarn::disk::ui
