#pragma once
// The integer value of a text as a form field gives it: leading blanks, an
// optional sign and the digits that follow; 0 when there are none. Values
// beyond the range saturate, so a field full of digits cannot overflow.

#include <climits>
#include <string_view>

namespace quarn::disk {

inline long long integerValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace quarn::disk
