/*
 * Runs an Xvfb server, with trayer in it if asked, and inspects its screen as an ordinary X
 * client. The constructor learns the display name from the server's output; whatever follows
 * reaches the server through name_. Queries open a connection of their own and close it again, so
 * they share no X state, and they return an empty result when they cannot connect. Failures at
 * start throw instead, after the children have been stopped.
 */
#include "tests/support/x_display.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/system/system_paths.h"

extern char** environ;

namespace quarn::testing {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kTrayer = "/usr/bin/trayer";
// Applies to each program separately, so a display with a tray may take up to about twice this
// long to start.
constexpr auto kStartLimit = std::chrono::seconds(30);

// Holds one connection for the length of a scope. xcb_connect returns an object even when it
// fails, so ok() has to be checked before anything else is used, and the destructor disconnects in
// either case.
struct Connection {
  explicit Connection(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {}
  ~Connection() { xcb_disconnect(c); }
  bool ok() const { return xcb_connection_has_error(c) == 0; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
  // The 0 asks the server to create an unknown atom, so XCB_ATOM_NONE comes back only when the
  // request itself failed.
  xcb_atom_t atom(const char* name) const {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  // The length is counted in units of four bytes, so 1024 reads at most 4096 bytes and cuts off
  // longer text. A property the window does not have gives an empty string.
  std::string text(xcb_window_t window, xcb_atom_t property) const {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                               nullptr),
        &std::free);
    if (!reply) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }
  xcb_connection_t* c;
};

// Reads the display number Xvfb writes once it accepts clients.
std::string readDisplayNumber(int fd, const ChildProcess& server) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // The number can arrive in pieces, so reading goes on until the line feed that ends it.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("test fixture: Xvfb named no display within 30 seconds");
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[32];
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      throw std::runtime_error(std::string("test fixture: Xvfb exited at start") +
                               (server.server->termination() ? "" : " (its output closed)") +
                               "; its messages are above");
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // Output of "99\n" becomes the display name ":99".
  return ":" + line.substr(0, line.find('\n'));
}

}  // namespace

bool XDisplay::available(const Options& options, std::string* missing) {
  // A null entry stands for a tray that was not asked for and is skipped.
  for (const char* program : {kXvfb, options.tray ? kTrayer : nullptr}) {
    if (program && ::access(program, X_OK) != 0) {
      if (missing) *missing = std::string(program) + " is not installed (scripts/setup installs it)";
      return false;
    }
  }
  return true;
}

XDisplay::XDisplay(Options options) {
  process::LaunchOptions launch;
  launch.standardOutput = process::Stdio::pipe();
  // With -displayfd the server picks a free display itself and writes its number to descriptor 1,
  // the pipe. -noreset keeps it from resetting when its last client leaves, which happens often
  // here because queries connect only briefly.
  server_ = startChild({kXvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24", "-noreset"},
                       std::move(launch));
  int out = server_.server->takePipe(process::StandardStream::output);
  try {
    name_ = readDisplayNumber(out, server_);
  } catch (...) {
    ::close(out);
    // The destructor does not run when the constructor throws, so the server has to be stopped
    // here.
    stopChild(server_);
    throw;
  }
  ::close(out);
  // Comes after name_ is set, because the tray's environment is built from it.
  if (options.tray) startTray();
}

void XDisplay::startTray() {
  process::LaunchOptions trayLaunch;
  trayLaunch.environment = clientEnvironment();
  trayLaunch.standardOutput = process::Stdio::null();
  tray_ = startChild({kTrayer, "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                      "--SetDockType", "true", "--expand", "true"},
                     std::move(trayLaunch));
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Trayer is ready once the tray selection has an owner, which is checked every 10 milliseconds.
  // Its exit ends the wait early, with the same error as a timeout.
  while (!trayOwned()) {
    if (tray_.server->termination() || std::chrono::steady_clock::now() > deadline) {
      stopChild(tray_);
      stopChild(server_);
      throw std::runtime_error("test fixture: trayer took no tray selection within 30 seconds");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Asks the window's program to close it, as a window manager does for its close button; the
// program may react in its own time or not at all.
void XDisplay::requestClose(std::uint32_t window) const {
  Connection x(name_);
  if (!x.ok()) return;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  // Marks the data as 32-bit words, matching the data32 fields filled below.
  event.format = 32;
  event.window = window;
  event.type = x.atom("WM_PROTOCOLS");
  event.data.data32[0] = x.atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the event to the client that created the window.
  xcb_send_event(x.c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  // xcb buffers requests, so the event is pushed out before the connection closes.
  xcb_flush(x.c);
}

// The tray is a client of the server and therefore goes first.
XDisplay::~XDisplay() {
  stopChild(tray_);
  stopChild(server_);
}

// Copies this process's environment without the settings that could lead a client to another
// display or a different Qt platform, then adds this display and, last, the caller's entries.
std::vector<std::string> XDisplay::clientEnvironment(const std::vector<std::string>& extra) const {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=") || text.starts_with("QT_QPA_PLATFORM="))
      continue;
    environment.emplace_back(text);
  }
  environment.push_back("DISPLAY=" + name_);
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// The suffix S0 names screen 0, the one the server was started with.
bool XDisplay::trayOwned() const {
  Connection x(name_);
  if (!x.ok()) return false;
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
      xcb_get_selection_owner_reply(x.c, xcb_get_selection_owner(x.c, x.atom("_NET_SYSTEM_TRAY_S0")), nullptr),
      &std::free);
  return reply && reply->owner != XCB_WINDOW_NONE;
}

// Lists the direct children of parent, or of the root window when parent is 0. A child that
// disappears between the requests is still listed, but without a position or size and as not
// viewable.
std::vector<XDisplay::Window> XDisplay::windows(std::uint32_t parent) const {
  std::vector<Window> found;
  Connection x(name_);
  if (!x.ok()) return found;
  const xcb_window_t root = x.root();
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
      xcb_query_tree_reply(x.c, xcb_query_tree(x.c, parent ? parent : root), nullptr), &std::free);
  if (!tree) return found;
  const xcb_atom_t netName = x.atom("_NET_WM_NAME");
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    Window window;
    window.id = children[i];
    window.name = x.text(children[i], netName);
    // Falls back to the older property for programs that do not set _NET_WM_NAME.
    if (window.name.empty()) window.name = x.text(children[i], XCB_ATOM_WM_NAME);
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, children[i]), nullptr), &std::free);
    window.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, children[i]), nullptr), &std::free);
    // Geometry gives a position relative to the parent, so the window's origin is translated to
    // the root: a borderless child at (10, 5) in a window at (100, 50) is reported at (110, 55).
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> onScreen(
        xcb_translate_coordinates_reply(x.c, xcb_translate_coordinates(x.c, children[i], root, 0, 0), nullptr),
        &std::free);
    if (geometry && onScreen) {
      window.x = onScreen->dst_x;
      window.y = onScreen->dst_y;
      window.width = geometry->width;
      window.height = geometry->height;
    }
    found.push_back(std::move(window));
  }
  return found;
}

XDisplay::Image XDisplay::grab() const {
  Image image;
  Connection x(name_);
  if (!x.ok()) return image;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data;
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
      xcb_get_image_reply(x.c,
                          xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, screen->width_in_pixels,
                                        screen->height_in_pixels, ~0u),
                          nullptr),
      &std::free);
  // The server was started with depth 24, which it keeps as 32 bits a pixel.
  const std::size_t count = std::size_t{screen->width_in_pixels} * screen->height_in_pixels;
  // For 1280x800 this is 1,024,000 pixels, so at least 4,096,000 bytes must be there before the
  // copy below reads them.
  if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < count * 4) return image;
  image.width = screen->width_in_pixels;
  image.height = screen->height_in_pixels;
  image.pixels.resize(count);
  std::memcpy(image.pixels.data(), xcb_get_image_data(reply.get()), count * 4);
  // At depth 24 the top byte carries no colour; setting it makes pixels opaque and comparable, so
  // 0x00336699 becomes 0xff336699.
  for (auto& pixel : image.pixels) pixel |= 0xff000000u;
  return image;
}

std::optional<XDisplay::Window> XDisplay::viewableWindow(const std::string& name, std::uint32_t parent,
                                                         bool deep) const {
  // Searches depth first and returns the first match. Hidden windows are not entered, since
  // nothing inside them can be viewable.
  for (auto& window : windows(parent)) {
    if (window.viewable && window.name == name) return window;
    if (deep && window.viewable)
      if (auto below = viewableWindow(name, window.id, true)) return below;
  }
  return std::nullopt;
}

void useOwnRuntimeFolder() {
  const std::filesystem::path folder = system::systemRoot() / "xdg-runtime";
  std::filesystem::create_directories(folder);
  // Set separately because the mode at creation depends on the umask, and a folder from an earlier
  // call is kept as it is.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace quarn::testing
