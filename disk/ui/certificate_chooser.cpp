/*
 * Shows the client certificates in a modal table and passes the user's choice to the model. Rows
 * are copied once before the dialog opens; after that, selection changes go to the model and the
 * buttons report OK or Cancel.
 */
#include "disk/ui/certificate_chooser.h"

#include <QDialog>
#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

#include "disk/ui/dialog_buttons.h"
#include "disk/ui/texts.h"

namespace quarn::disk::ui {

void runCertificateChooser(CertificateChooserViewModel& model) {
  QDialog dialog;
  dialog.setWindowTitle(text("SSLChooser_Title"));
  auto* layout = new QVBoxLayout(&dialog);
  // Keys for objectValue(), in the same order as the two header labels below; changing one order
  // alone would put values under the wrong heading.
  const char* columns[] = {"label", "issr"};
  auto* table = new QTableWidget(static_cast<int>(model.numberOfRows()), 2);
  table->setObjectName("tableSelectCert");
  table->setHorizontalHeaderLabels({text("SSLChooser_Label"), text("SSLChooser_Issuer")});
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->horizontalHeader()->setStretchLastSection(true);
  for (std::size_t row = 0; row < model.numberOfRows(); ++row)
    for (int column = 0; column < 2; ++column)
      table->setItem(static_cast<int>(row), column, new QTableWidgetItem(qs(model.objectValue(columns[column], row))));
  layout->addWidget(table);
  addOkCancelButtons(dialog, *layout, model);
  QObject::connect(table, &QTableWidget::itemSelectionChanged, [&] {
    auto rows = table->selectionModel()->selectedRows();
    model.select(rows.isEmpty() ? std::nullopt : std::optional<std::size_t>(rows.front().row()));
  });
  dialog.resize(480, 260);
  dialog.exec();
  // Escape or the title bar closes the dialog without passing through either button, so a model
  // still without a code is cancelled here.
  if (!model.code()) model.cancel();
}

}  // namespace quarn::disk::ui
