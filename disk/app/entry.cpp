/*
 * Takes the program from its command line to its exit status. Wrong options, --help and --register
 * end it early; a link is first offered to a running instance, and this process becomes the
 * instance when none can be reached. It then blocks the quit signals, sets up the main loop, the
 * front end, the AppDelegate and the LinkServer, in that order. Links from the socket and quit
 * signals both reach the delegate as events of the main loop. Once that loop ends, the volumes get
 * a limited time to go before the process exits.
 */
#include "disk/app/entry.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk/app/headless_front_end.h"
#include "disk/app/links.h"
#include "disk/app/log_redactor.h"
#include "platform/defaults/user_defaults.h"
#include "platform/runloop/main_executor.h"
#include "platform/runloop/run_loop.h"
#include "platform/time/clock.h"

namespace quarn::disk {
namespace fs = std::filesystem;
namespace {

// Used as a printf format with one argument, the settings path for %s, so a literal percent sign
// added to this text must be doubled.
constexpr const char* kHelp =
    "Usage: tamberdisk [--headless] [LINK]\n"
    "       tamberdisk --register\n"
    "\n"
    "Mounts folders of a storage server, reached by WebDAV, as local volumes.\n"
    "Started without LINK it runs in the status area (the system tray; a small\n"
    "window where the desktop has no tray) and mounts the connections marked for\n"
    "automatic mounting; its menu opens the connection settings. Without a display\n"
    "(neither DISPLAY nor WAYLAND_DISPLAY set) or with --headless it runs without\n"
    "windows. To start it at login, choose \"Start at login\" in its menu. Started\n"
    "with a link \"tamberdiskmount:///NAME\" while it already runs, it hands the\n"
    "link to the running instance, which mounts the saved connection NAME, and\n"
    "exits. SIGTERM or SIGINT unmounts every volume and ends it.\n"
    "\n"
    "  --headless   no windows: messages go to standard error, prompts are declined\n"
    "  --register   make tamberdisk the handler of tamberdiskmount: links\n"
    "  --help       this text\n"
    "\n"
    "Settings and saved connections: %s\n"
    "Log file: ~/TamberDiskLog/tamberdisk.log unless chosen otherwise\n"
    "Volumes without a chosen mount point: the folder of the \"mount_root\" setting\n"
    "or QUARN_DISK_MOUNT_ROOT, else ~/TamberDisk\n";

constexpr auto kVolumesGoWithin = std::chrono::seconds(5);

struct Arguments {
  bool headless = false;
  bool help = false;
  bool registerHandler = false;
  std::optional<std::string> link;
  std::optional<std::string> error;
};

// Reads every argument even after an error, and the last error is the one kept: "a b -x" first
// gives "more than one link", then "unknown option -x". An argument without a leading '-' counts
// as the link, an empty one included.
Arguments parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--headless")
      arguments.headless = true;
    else if (argument == "--help" || argument == "-h")
      arguments.help = true;
    else if (argument == "--register")
      arguments.registerHandler = true;
    else if (!argument.empty() && argument.front() == '-')
      arguments.error = "unknown option " + argument;
    else if (arguments.link)
      arguments.error = "more than one link";
    else
      arguments.link = argument;
  }
  return arguments;
}

// The kernel's link names the running program by its full path, so the desktop entry works even
// when the program was started by bare name through PATH.
fs::path selfExecutable() {
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error);
}

}  // namespace

// Exit status 2 means a wrong command line and 1 a failed registration, a refused link, or a link
// left unhandled because the link server could not start. Otherwise the front end's run decides
// it.
int tamberdiskMain(int argc, char** argv, const FrontEndFactory& makeFrontEnd) {
  Arguments arguments = parse(argc, argv);
  // Checked before the other options, so "--register --typo" reports the error and registers
  // nothing.
  if (arguments.error) {
    std::fprintf(stderr, "tamberdisk: %s (see --help)\n", arguments.error->c_str());
    return 2;
  }
  if (arguments.help) {
    std::printf(kHelp, (defaults::configurationFolder() / "kx.orvale.tamberdisk.json").c_str());
    return 0;
  }
  if (arguments.registerHandler) {
    try {
      registerLinkHandler(selfExecutable(), defaultApplicationsFolder(), defaultMimeappsList());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tamberdisk: %s\n", e.what());
      return 1;
    }
    return 0;
  }

  const fs::path socket = defaultLinkSocketPath();
  // Done before the front end is made, so handing over a link opens no window and touches no
  // volume.
  if (arguments.link) {
    switch (sendLink(socket, *arguments.link)) {
      case LinkDelivery::delivered: return 0;
      case LinkDelivery::refused:
        std::fprintf(stderr, "tamberdisk: the running instance refused the link\n");
        return 1;
      case LinkDelivery::noInstance: break;  // this process becomes the instance
    }
  }

  // Signals are taken as events of the main loop: blocked in every thread
  // (threads started from here on inherit the mask) and read from a
  // descriptor.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  int signals = ::signalfd(-1, &quitSignals, SFD_CLOEXEC | SFD_NONBLOCK);

  auto& loop = runloop::RunLoop::current();
  // The headless presenter stops the loop it finds through RunLoop::main(), so this thread's loop
  // has to be the main one before the front end can use it.
  loop.makeCurrentMain();
  FrontEnd frontEnd = makeFrontEnd ? makeFrontEnd(!arguments.headless) : headlessFrontEnd();
  if (frontEnd.prompts) prompts::setPrompts(frontEnd.prompts);

  AppEnvironment environment;
  environment.presenter = frontEnd.presenter;
  environment.windows = frontEnd.windows;
  environment.pacer = frontEnd.pacer;
  environment.volumes = defaultVolumeFactory();
  auto delegate = AppDelegate::create(std::move(environment));
  if (frontEnd.attach) frontEnd.attach(delegate);

  std::unique_ptr<LinkServer> server;
  try {
    std::weak_ptr<AppDelegate> weak = delegate;
    // The callback runs on the server's own thread, so it posts the link to the main loop instead
    // of calling the delegate. The weak pointer keeps a waiting link from holding the delegate
    // alive; one that arrives after its end is dropped.
    server = std::make_unique<LinkServer>(socket, [weak](std::string link) {
      runloop::postToMain([weak, link] {
        if (auto self = weak.lock()) self->handleURL(link);
      });
    });
  } catch (const std::exception& e) {
    // An instance that already listens ends up here too, as EADDRINUSE. Starting a second copy
    // without a link therefore exits with 0.
    std::fprintf(stderr, "tamberdisk: %s\n", e.what());
    return arguments.link ? 1 : 0;
  }

  bool quitting = false;
  if (signals >= 0) {
    loop.watch(signals, POLLIN, [&](short) {
      signalfd_siginfo info{};
      // The descriptor does not block, so this reads every pending signal and stops when none is
      // left. The flag makes a second SIGINT or SIGTERM harmless: termination is requested once.
      while (::read(signals, &info, sizeof info) == sizeof info) {
        if (!quitting) {
          quitting = true;
          delegate->applicationShouldTerminate();
        }
      }
    });
  }

  if (arguments.link) delegate->handleURL(*arguments.link);
  delegate->applicationDidFinishLaunching();
  // The comma expression runs the main loop and then yields 0 as the status.
  int status = frontEnd.run ? frontEnd.run() : (loop.run(), 0);
  delegate->applicationWillTerminate();
  // Volumes that can go are gone within moments. One that a program holds
  // open is out of the file tree already; waiting for that program could
  // take forever, and this process ending is what ends its service.
  loop.runUntil([&] { return delegate->fsList().empty(); }, time::uptimeClock().now() + kVolumesGoWithin);
  const bool volumesHeld = !delegate->fsList().empty();
  // Joins the server's thread and removes the socket while the delegate still exists, so no
  // further link is accepted from here on.
  server.reset();
  if (signals >= 0) ::close(signals);
  if (volumesHeld) std::fprintf(stderr, "tamberdisk: a volume was still in use; it is detached and ends with tamberdisk\n");
  LogRedactor::finish();
  // _Exit runs no destructors and no atexit handlers, which is why the server, the signal
  // descriptor and LogRedactor are dealt with above.
  if (volumesHeld) std::_Exit(status);  // the volumes' destructors would wait for their holders
  return status;
}

}  // namespace quarn::disk
