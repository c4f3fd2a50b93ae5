#pragma once
// The state of one control of a window as its view model holds it: a skin
// renders it as it is (visible, enabled, checked, text, title key) and hands
// the user's edits back through the view model's setters.

#include <string>

namespace quarn::disk {

struct CheckBoxState {
  bool visible = true;
  bool enabled = true;
  bool checked = false;
  std::string titleKey;  // empty: the skin's own title
};

struct TextFieldState {
  bool visible = true;
  bool enabled = true;
  std::string text;
};

struct ButtonState {
  bool visible = true;
  bool enabled = true;
  std::string titleKey;  // empty: the skin's own title
};

}  // namespace quarn::disk
