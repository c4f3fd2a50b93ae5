#pragma once
// The web login's window: the server's login pages in a web view (Qt
// WebEngine) with a private, non-persistent profile, driven by a
// WebLoginSession (disk/app). Modal; returns when the login ended or the user
// closed the window. Every piece of WebEngine code lives in its one source,
// so only that file pays WebEngine's compile time.
//
// A web view tells its owner neither the method nor the body of a
// navigation. A script injected into every page reports each form
// submission (method, target and the form's fields, URL-encoded) before it
// goes out; a navigation that follows a reported POST submission to the
// same target is judged with that body, every other one by its URL.

#include "platform/prompts/prompts.h"

namespace quarn::disk::ui {

// On the main thread, with a QApplication. Running as root needs the
// environment variable QTWEBENGINE_DISABLE_SANDBOX=1.
prompts::WebLoginAnswer runWebLoginWindow(const prompts::WebLoginRequest& request);

}  // namespace quarn::disk::ui
