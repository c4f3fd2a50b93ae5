#pragma once
// The localisation table's texts as Qt strings: no widget holds a literal.

#include <QString>
#include <string>
#include <string_view>
#include <vector>

#include "disk/texts/localized_texts.h"

namespace quarn::disk::ui {

inline QString text(std::string_view key, const std::vector<std::string>& arguments = {}) {
  return QString::fromStdString(localized(key, arguments));
}

inline QString qs(const std::string& value) { return QString::fromStdString(value); }

}  // namespace quarn::disk::ui
