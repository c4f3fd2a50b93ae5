// tamberdisk: the windowed front end unless --headless was given or no
// display is there.
#include "disk/ui/qt_front_end.h"

int main(int argc, char** argv) {
  return quarn::disk::tamberdiskMain(argc, argv, quarn::disk::ui::qtFrontEndFactory(argc, argv));
}
