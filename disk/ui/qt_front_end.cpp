#include "disk/ui/qt_front_end.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QClipboard>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "disk/app/headless_front_end.h"
#include "disk/ui/property_window.h"
#include "disk/ui/publication_window.h"
#include "disk/ui/qt_main_loop.h"
#include "disk/ui/qt_presenter.h"
#include "disk/ui/qt_prompts.h"
#include "disk/ui/settings_window.h"
#include "disk/views/window_set.h"

namespace quarn::disk::ui {
namespace {

bool set(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

// Qt aborts the process when it cannot reach the X display, advising a
// reinstallation; the user is better told what to do. Answers the display
// that cannot be opened, when Qt would go to X (not a Wayland session).
std::optional<std::string> unreachableXDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const bool chosen = platform && *platform;
  if (chosen && std::string_view(platform) != "xcb") return std::nullopt;
  if (!chosen && set("WAYLAND_DISPLAY")) return std::nullopt;
  if (!set("DISPLAY")) return chosen ? std::optional<std::string>("(DISPLAY is not set)") : std::nullopt;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (!failed) return std::nullopt;
  return std::string(std::getenv("DISPLAY"));
}

// Everything the windowed run keeps for as long as the application runs.
struct WindowedRun {
  std::unique_ptr<WindowSet> windows;
  std::unique_ptr<SettingsWindow> settings;
  std::unique_ptr<PublicationWindow> publication;
  std::unique_ptr<PropertyWindow> fileProperties;
  std::unique_ptr<PropertyWindow> folderProperties;
};

}  // namespace

bool displayAvailable() { return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY"); }

FrontEndFactory qtFrontEndFactory(int argc, char** argv) {
  return [argc, argv](bool windowed) -> FrontEnd {
    if (!windowed || !displayAvailable()) return headlessFrontEnd();
    if (auto display = unreachableXDisplay()) {
      std::fprintf(stderr,
                   "tamberdisk: cannot open the X display %s; start tamberdisk inside the desktop session, "
                   "or with --headless to run it without windows\n",
                   display->c_str());
      std::exit(1);
    }
    auto run = std::make_shared<WindowedRun>();
    // The application object lives until the process ends, so windows that
    // the core releases late still have it.
    static int applicationArgc = argc;
    if (!QCoreApplication::instance()) {
      // The web login's view shares the toolkit's graphics contexts, which
      // must be asked for before the application object exists.
      QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
      new QApplication(applicationArgc, argv);
    }
    // A tray application keeps running with every window closed.
    QApplication::setQuitOnLastWindowClosed(false);
    run->windows = std::make_unique<WindowSet>(
        [](const std::string& address) { QGuiApplication::clipboard()->setText(QString::fromStdString(address)); });
    run->settings = std::make_unique<SettingsWindow>(run->windows->settings());
    run->publication = std::make_unique<PublicationWindow>(run->windows->publication());
    run->fileProperties = std::make_unique<PropertyWindow>(run->windows->fileProperties());
    run->folderProperties = std::make_unique<PropertyWindow>(run->windows->folderProperties());

    FrontEnd frontEnd;
    auto presenter = std::make_shared<QtPresenter>();
    frontEnd.presenter = presenter;
    frontEnd.prompts = std::make_shared<QtPrompts>();
    frontEnd.windows = run->windows->ports();
    frontEnd.pacer = qtPacer();
    frontEnd.attach = [run](const std::shared_ptr<AppDelegate>& app) { run->windows->attach(app); };
    frontEnd.run = [run, presenter]() mutable {
      MainLoopBridge bridge;
      // The quit sequence may have ended during launch, in a loop nested
      // before this one; exit() reaches only running loops, so the main
      // loop would otherwise never end.
      int status = presenter->terminated() ? 0 : QApplication::exec();
      // Windows go before the application core whose view models they
      // follow, and before the application object they belong to.
      presenter->closeWindows();
      run->settings.reset();
      run->publication.reset();
      run->fileProperties.reset();
      run->folderProperties.reset();
      return status;
    };
    return frontEnd;
  };
}

}  // namespace quarn::disk::ui
