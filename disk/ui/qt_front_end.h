#pragma once
// The windowed front end of tamberdisk: a tray application (or a small main
// window where no tray exists) on Qt Widgets, with the settings, publication
// and property windows. Without a display, or under --headless, the headless
// front end is used. This header carries no Qt, so the program's entry needs
// none.

#include "disk/app/entry.h"

namespace quarn::disk::ui {

// Whether a display is there for windows: a Qt platform chosen in
// QT_QPA_PLATFORM, an X display or a Wayland display.
bool displayAvailable();

FrontEndFactory qtFrontEndFactory(int argc, char** argv);

}  // namespace quarn::disk::ui
