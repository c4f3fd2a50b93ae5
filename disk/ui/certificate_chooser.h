#pragma once
// The modal chooser of a client identity: a table of labels and issuer names
// (column "issr"), OK and Cancel. Runs until its view model has a code.

#include "disk/app/certificate_chooser_view_model.h"

namespace quarn::disk::ui {

void runCertificateChooser(CertificateChooserViewModel& model);

}  // namespace quarn::disk::ui
