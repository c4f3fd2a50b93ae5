#pragma once
// A private X server (Xvfb) for tests of windows, optionally with a system
// tray (trayer) for tray icons to dock in. Each instance picks a free display
// number itself (-displayfd), so tests run in parallel; both servers live in
// process groups that a watchdog kills when the test process ends, however it
// ends.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_process.h"

namespace quarn::testing {

class XDisplay {
public:
  struct Options {
    bool tray = false;  // start trayer and wait until it owns the tray selection
  };
  // A top-level window of the display as a user sees it.
  struct Window {
    std::uint32_t id = 0;
    std::string name;  // _NET_WM_NAME, else WM_NAME
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
  };

  // Whether Xvfb (and, for a tray, trayer) is installed; `missing` says which.
  static bool available(const Options& options, std::string* missing = nullptr);

  // Starts the servers; throws std::runtime_error with their output when one
  // does not come up within 30 seconds.
  explicit XDisplay(Options options);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Starts the tray later (Options::tray starts it at once).
  void startTray();
  // Asks the window to close, as a window manager does for its close button
  // (WM_DELETE_WINDOW).
  void requestClose(std::uint32_t window) const;

  // ":N", the value of DISPLAY for clients.
  const std::string& name() const { return name_; }
  // This process's environment for a client of this display: DISPLAY set,
  // WAYLAND_DISPLAY and QT_QPA_PLATFORM removed, plus `extra` ("NAME=value").
  std::vector<std::string> clientEnvironment(const std::vector<std::string>& extra = {}) const;

  // The children of `parent` (0: the root, so the top-level windows), in
  // stacking order (bottom first); positions are on the screen.
  std::vector<Window> windows(std::uint32_t parent = 0) const;
  // The first viewable window called `name` among the children of `parent`
  // (0: the root) or, with `deep`, anywhere below it.
  std::optional<Window> viewableWindow(const std::string& name, std::uint32_t parent = 0, bool deep = false) const;
  // Whether a tray owns the tray selection of screen 0.
  bool trayOwned() const;

  // The whole screen as 32-bit pixels 0xffRRGGBB, row by row.
  struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
  };
  Image grab() const;

private:
  std::string name_;
  ChildProcess server_;
  ChildProcess tray_;
};

// Points XDG_RUNTIME_DIR at a folder in the test process's own system root
// (which goes with the process): without it Qt makes "runtime-<user>" in the
// temporary directory and nobody removes it. Call before the application
// object is made.
void useOwnRuntimeFolder();

}  // namespace quarn::testing
