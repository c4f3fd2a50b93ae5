#pragma once
// Property lists: dictionaries, arrays, strings, integers, reals, booleans,
// dates and data, read from and written to the XML form. Values keep their
// types: an integer stays an integer, a string that looks like a number stays a
// string.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::bundle {

class PropertyListError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class PropertyList {
public:
  using Array = std::vector<PropertyList>;
  using Dictionary = std::map<std::string, PropertyList>;
  using Date = std::chrono::system_clock::time_point;
  struct Data {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Data&, const Data&) = default;
  };
  using Value = std::variant<std::string, std::int64_t, double, bool, Date, Data, Array, Dictionary>;

  PropertyList() : value_(Dictionary{}) {}
  PropertyList(std::string value) : value_(std::move(value)) {}  // NOLINT: implicit like a literal
  PropertyList(const char* value) : value_(std::string(value)) {}  // NOLINT
  PropertyList(std::int64_t value) : value_(value) {}  // NOLINT
  PropertyList(int value) : value_(std::int64_t(value)) {}  // NOLINT
  PropertyList(double value) : value_(value) {}  // NOLINT
  PropertyList(bool value) : value_(value) {}  // NOLINT
  PropertyList(Date value) : value_(value) {}  // NOLINT
  PropertyList(Data value) : value_(std::move(value)) {}  // NOLINT
  PropertyList(Array value) : value_(std::move(value)) {}  // NOLINT
  PropertyList(Dictionary value) : value_(std::move(value)) {}  // NOLINT

  const Value& value() const { return value_; }
  template <class T> const T* as() const { return std::get_if<T>(&value_); }
  // The string under `key` of a dictionary; nothing when absent or no string.
  const std::string* string(std::string_view key) const;
  const PropertyList* find(std::string_view key) const;

  friend bool operator==(const PropertyList&, const PropertyList&) = default;

private:
  Value value_;
};

// Throws PropertyListError (with the parser's reason) for malformed text.
PropertyList parsePropertyList(std::string_view xml);
PropertyList readPropertyList(const std::filesystem::path& path);
std::string xmlPropertyList(const PropertyList& value);
void writePropertyList(const std::filesystem::path& path, const PropertyList& value);

}  // namespace quarn::bundle
