#pragma once
// The front end of a run without windows (`tamberdisk --headless`, the demo,
// servers): every message box and modeless message is written to standard
// error as "tamberdisk: <title key>: <message key> [arguments]" and answered
// with its first button; login prompts and web logins are declined (the
// saved profile's credentials are all there is); the certificate chooser and
// the log-file panel are cancelled; the connecting window's messages are
// written to standard error.

#include "disk/app/entry.h"

namespace quarn::disk {

FrontEnd headlessFrontEnd();

}  // namespace quarn::disk
