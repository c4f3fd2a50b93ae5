#pragma once
// The mount alerts: one modal alert with up to three buttons, answered by
// the user, and the pages the answers open. The system's alert facility is
// stood in for by a presenter program that QUARN_ALERT_PRESENTER names:
//   <presenter> alert <icon or ""> <header> <message> <default> <alternate> <other>
//     (absent buttons as ""); exit status 0 is the default button, 1 the
//     alternate one, anything else the other button or a cancelled alert;
//   <presenter> open <url>
//     opens a page in the user's default handler; its outcome is not examined.
// Without a presenter, or when it cannot be run, an alert counts as cancelled
// and a page is not opened (both logged).

#include <string>

namespace quarn::mount {

enum class Alert { helperTools, registerModule, enableModule, mountPoint, unexpectedError };
enum class AlertAnswer { defaultButton, alternateButton, other };
enum class Page { extensionsSystemSettings, gettingStarted, troubleshooting };

// Shows the alert with its texts looked up now; the message's argument is
// the product name, or the mount point for Alert::mountPoint.
AlertAnswer showAlert(Alert alert, const std::string& mountPoint = {});
void openPage(Page page);

// The text of a localisation key in the library's table; the key itself
// when the table has none.
std::string localizedText(const std::string& key);

}  // namespace quarn::mount
