#pragma once
// The modal chooser of a client identity: one row per identity with its label
// and its issuer name. The column whose identifier is "issr" shows the issuer
// name, every other column the label. The skin runs it modally and ends it
// with ok() (code 1) or cancel() (code 0); OK with no row selected chooses
// nothing.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "disk/app/view_model.h"

namespace quarn::disk {

class CertificateChooserViewModel : public ViewModel {
public:
  CertificateChooserViewModel(std::vector<std::string> labels, std::vector<std::string> issuers)
      : labels_(std::move(labels)), issuers_(std::move(issuers)) {}

  std::size_t numberOfRows() const { return labels_.size(); }
  // The text of a cell; empty for a row out of range.
  std::string objectValue(const std::string& columnIdentifier, std::size_t row) const {
    const auto& column = columnIdentifier == "issr" ? issuers_ : labels_;
    return row < column.size() ? column[row] : std::string();
  }

  std::optional<std::size_t> selectedRow() const { return selected_; }
  void select(std::optional<std::size_t> row) {
    selected_ = row && *row < labels_.size() ? row : std::nullopt;
    changed();
  }
  void ok() { finish(1); }
  void cancel() { finish(0); }

  // Core side: the modal code once ended (1 OK, 0 cancel).
  std::optional<int> code() const { return code_; }
  bool visible() const { return !code_.has_value(); }

private:
  void finish(int code) {
    code_ = code;
    changed();
  }
  std::vector<std::string> labels_;
  std::vector<std::string> issuers_;
  std::optional<std::size_t> selected_;
  std::optional<int> code_;
};

}  // namespace quarn::disk
