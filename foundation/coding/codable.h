#pragma once
// How values write and read themselves through the serialisation interface.
//
// Records declare their fields once, inside the record:
//
//   struct Volume {
//     std::string name;
//     std::optional<std::uint64_t> size;
//     QN_CODABLE(Volume, name, size)
//   };
//
// The key of each field is its name; an empty optional field is left out and
// an absent or null key reads back as empty. Where a wire key cannot be a C++
// name, declare the fields with their keys yourself:
//
//   static auto codingFields() { return std::tuple{quarn::coding::field("default", &Options::isDefault)}; }
//   static constexpr std::string_view codingName = "Options";
//
// Enumerations with associated values are std::variant of case records; the
// case name is the record's coding name (QN_CODABLE_CASE gives it another):
//
//   struct notFound { QN_CODABLE(notFound) };
//   struct loadFailed { std::int32_t _0; QN_CODABLE(loadFailed, _0) };
//   using Failure = std::variant<notFound, loadFailed>;   // {"loadFailed":{"_0":5}}
//
// Enumerations with raw values: QN_CODABLE_INTEGER_ENUM(Level, low, high)
// makes a C++ enum travel as its integer value, QN_CODABLE_STRING_ENUM(Mode,
// show, stream) as the case name. Either declares the cases: a value that
// names none is refused both ways (it comes from another process).
//
// Anything else can specialise quarn::coding::Codable<T> with
// `static void encode(const T&, Encoder&)` and `static T decode(Decoder&)`, or
// give itself the members `void encode(Encoder&) const` and `static T decode(Decoder&)`.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "foundation/coding/data.h"
#include "foundation/coding/decoder.h"
#include "foundation/coding/encoder.h"
#include "foundation/coding/url.h"
#include "foundation/coding/uuid.h"

namespace quarn::coding {

// ---- Field declarations ------------------------------------------------------

template <class Owner, class Member>
struct Field {
  std::string_view key;
  Member Owner::*member;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
  return {key, member};
}

template <class T>
concept IsRecord = requires {
  T::codingFields();
  { T::codingName } -> std::convertible_to<std::string_view>;
};

template <class T>
concept HasCodingMembers = requires(const T& value, Encoder& encoder, Decoder& decoder) {
  value.encode(encoder);
  { T::decode(decoder) } -> std::same_as<T>;
};

// Specialise for types of other libraries.
template <class T, class Enable = void>
struct Codable;

template <class T>
concept HasCodableSpecialisation = requires(const T& value, Encoder& encoder, Decoder& decoder) {
  Codable<T>::encode(value, encoder);
  { Codable<T>::decode(decoder) } -> std::same_as<T>;
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T> struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T> struct IsVariant : std::false_type {};
template <class... T> struct IsVariant<std::variant<T...>> : std::true_type {};

// Enumerations with raw values, by the declaration next to them.
template <class E>
concept IsStringEnum = std::is_enum_v<E> && requires(E e) { codingStringValues(e); };
template <class E>
concept IsIntegerEnum = std::is_enum_v<E> && requires(E e) { codingIntegerValues(e); };

// Whether a type can be written and read through the interface at all.
template <class T> struct CanCodeTrait;
template <class T>
concept CanCode = CanCodeTrait<std::remove_cvref_t<T>>::value;

template <class T>
struct CanCodeTrait
    : std::bool_constant<HasCodableSpecialisation<T> || HasCodingMembers<T> || IsScalar<T> || IsRecord<T> ||
                         IsStringEnum<T> || IsIntegerEnum<T> || std::is_same_v<T, quarn::Data>> {};
template <class T> struct CanCodeTrait<std::optional<T>> : CanCodeTrait<T> {};
template <class T> struct CanCodeTrait<std::vector<T>> : CanCodeTrait<T> {};
template <class T> struct CanCodeTrait<std::map<std::string, T>> : CanCodeTrait<T> {};
template <class... T> struct CanCodeTrait<std::variant<T...>> : std::bool_constant<(IsRecord<T> && ...)> {};

// The type's name in error texts.
template <class T>
std::string typeName() {
  if constexpr (IsScalar<T>) {
    return std::string(scalarTypeName(scalarTypeOf<T>()));
  } else if constexpr (IsRecord<T>) {
    return std::string(T::codingName);
  } else if constexpr (IsOptional<T>::value) {
    return "Optional<" + typeName<typename T::value_type>() + ">";
  } else if constexpr (std::is_same_v<T, quarn::UUID>) {
    return "UUID";
  } else if constexpr (std::is_same_v<T, quarn::URL>) {
    return "URL";
  } else if constexpr (std::is_same_v<T, quarn::Data>) {
    return "Data";
  } else if constexpr (requires { T::codingName; }) {
    return std::string(T::codingName);
  } else {
    return "Value";
  }
}

// The key set of a record: its fields' keys in declaration order. Never
// destroyed, like every key set below: pool threads outlive static destruction
// and may still be encoding or decoding while the process exits.
template <IsRecord T>
const KeySet& recordKeySet() {
  static const KeySet& keys = *new KeySet([] {
    std::vector<std::string> names;
    std::apply([&](const auto&... fields) { (names.emplace_back(fields.key), ...); }, T::codingFields());
    return KeySet(std::string(T::codingName), std::move(names));
  }());
  return keys;
}

template <IsRecord T>
void encodeFields(const T& value, KeyedEncodingContainer& container) {
  std::apply(
      [&](const auto&... fields) {
        [[maybe_unused]] auto one = [&](const auto& f) {
          const auto& member = value.*(f.member);
          using M = std::remove_cvref_t<decltype(member)>;
          if constexpr (IsOptional<M>::value) {
            container.encodeIfPresent(member, f.key);
          } else {
            container.encode(member, f.key);
          }
        };
        (one(fields), ...);
      },
      T::codingFields());
}

template <IsRecord T>
void decodeFields(T& value, KeyedDecodingContainer& container) {
  std::apply(
      [&](const auto&... fields) {
        [[maybe_unused]] auto one = [&](const auto& f) {
          auto& member = value.*(f.member);
          using M = std::remove_cvref_t<decltype(member)>;
          if constexpr (IsOptional<M>::value) {
            member = container.template decodeIfPresent<typename M::value_type>(f.key);
          } else {
            member = container.template decode<M>(f.key);
          }
        };
        (one(fields), ...);
      },
      T::codingFields());
}

// ---- Enumerations with raw values ----------------------------------------------


template <IsIntegerEnum E>
bool isIntegerCase(E value) {
  for (E e : codingIntegerValues(E{})) {
    if (e == value) return true;
  }
  return false;
}

template <IsStringEnum E>
std::optional<std::string_view> stringValue(E value) {
  for (const auto& [e, name] : codingStringValues(E{})) {
    if (e == value) return name;
  }
  return std::nullopt;
}

// ---- Enumerations with associated values ---------------------------------------

template <class... Cases>
const KeySet& variantKeySet() {
  static const KeySet& keys = *new KeySet([] {
    std::vector<std::string> names{std::string(Cases::codingName)...};
    std::string name = "CodingKeys(";
    for (std::size_t i = 0; i < names.size(); ++i) name += (i ? ", " : "") + names[i];
    return KeySet(name + ")", names);
  }());
  return keys;
}

namespace detail {
template <class Variant, std::size_t I = 0>
Variant decodeCase(std::string_view name, KeyedDecodingContainer& container) {
  using Case = std::variant_alternative_t<I, Variant>;
  if (name == Case::codingName) {
    Case value{};
    auto payload = container.nestedContainer(recordKeySet<Case>(), name);
    decodeFields(value, *payload);
    return Variant(std::in_place_index<I>, std::move(value));
  }
  if constexpr (I + 1 < std::variant_size_v<Variant>) {
    return decodeCase<Variant, I + 1>(name, container);
  } else {
    throw DecodingError::dataCorrupted(container.codingPath(), fmt::format("Unknown case {}", name));
  }
}
}  // namespace detail

// ---- The dispatch ---------------------------------------------------------------

template <class T>
void encode(const T& value, Encoder& encoder) {
  if constexpr (HasCodableSpecialisation<T>) {
    Codable<T>::encode(value, encoder);
  } else if constexpr (HasCodingMembers<T>) {
    value.encode(encoder);
  } else if constexpr (IsScalar<T>) {
    encoder.singleValueContainer()->encode(value);
  } else if constexpr (IsRecord<T>) {
    encodeFields(value, *encoder.container(recordKeySet<T>()));
  } else if constexpr (IsOptional<T>::value) {
    auto container = encoder.singleValueContainer();
    if (value) container->encode(*value);
    else container->encodeNil();
  } else if constexpr (IsVariant<T>::value) {
    std::visit(
        [&]<class Case>(const Case& alternative) {
          static_assert(IsRecord<Case>, "every case of an enumeration is a record (QN_CODABLE)");
          const KeySet& cases = [&]<class... C>(std::variant<C...>*) -> const KeySet& {
            return variantKeySet<C...>();
          }(static_cast<T*>(nullptr));
          auto container = encoder.container(cases);
          auto payload = container->nestedContainer(recordKeySet<Case>(), Case::codingName);
          encodeFields(alternative, *payload);
        },
        value);
  } else if constexpr (IsStringEnum<T>) {
    auto name = stringValue(value);
    if (!name) {
      throw EncodingError(typeName<T>(), encoder.codingPath(), "Value is no case of its enumeration");
    }
    encoder.singleValueContainer()->encode(*name);
  } else if constexpr (IsIntegerEnum<T>) {
    if (!isIntegerCase(value)) {
      throw EncodingError(typeName<T>(), encoder.codingPath(), "Value is no case of its enumeration");
    }
    encoder.singleValueContainer()->encode(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, quarn::Data>) {
    if (encoder.encodeData(value.bytes)) return;
    auto container = encoder.unkeyedContainer();
    for (auto byte : value.bytes) container->encode(byte);
  } else if constexpr (IsVector<T>::value) {
    auto container = encoder.unkeyedContainer();
    for (const auto& element : value) {
      if constexpr (IsOptional<typename T::value_type>::value) {
        if (element) container->encode(*element);
        else container->encodeNil();
      } else {
        container->encode(element);
      }
    }
  } else if constexpr (IsStringMap<T>::value) {
    auto container = encoder.container(KeySet::open("Dictionary"));
    for (const auto& [key, element] : value) container->encode(element, key);
  } else {
    static_assert(sizeof(T) == 0, "this type cannot be encoded: declare its fields with QN_CODABLE");
  }
}

template <class T>
T decode(Decoder& decoder) {
  if constexpr (HasCodableSpecialisation<T>) {
    return Codable<T>::decode(decoder);
  } else if constexpr (HasCodingMembers<T>) {
    return T::decode(decoder);
  } else if constexpr (IsScalar<T>) {
    return decoder.singleValueContainer()->template decode<T>();
  } else if constexpr (IsRecord<T>) {
    T value{};
    decodeFields(value, *decoder.container(recordKeySet<T>()));
    return value;
  } else if constexpr (IsOptional<T>::value) {
    auto container = decoder.singleValueContainer();
    if (container->decodeNil()) return std::nullopt;
    return container->template decode<typename T::value_type>();
  } else if constexpr (IsVariant<T>::value) {
    const KeySet& cases = []<class... C>(std::variant<C...>*) -> const KeySet& {
      return variantKeySet<C...>();
    }(static_cast<T*>(nullptr));
    auto container = decoder.container(cases);
    auto keys = container->allKeys();
    if (keys.size() != 1) {
      throw DecodingError::typeMismatch(cases.name(), container->codingPath(),
                                        "Invalid number of keys found, expected one.");
    }
    return detail::decodeCase<T>(keys.front().stringValue, *container);
  } else if constexpr (IsStringEnum<T>) {
    auto container = decoder.singleValueContainer();
    auto text = container->template decode<std::string>();
    for (const auto& [e, name] : codingStringValues(T{})) {
      if (name == text) return e;
    }
    throw DecodingError::dataCorrupted(decoder.codingPath(),
                                       fmt::format("Cannot initialize {} from invalid String value {}", typeName<T>(), text));
  } else if constexpr (IsIntegerEnum<T>) {
    const auto raw = decoder.singleValueContainer()->template decode<std::underlying_type_t<T>>();
    if (!isIntegerCase(static_cast<T>(raw))) {
      throw DecodingError::dataCorrupted(decoder.codingPath(),
                                         fmt::format("Cannot initialize {} from invalid {} value {}", typeName<T>(),
                                                     typeName<std::underlying_type_t<T>>(), raw));
    }
    return static_cast<T>(raw);
  } else if constexpr (std::is_same_v<T, quarn::Data>) {
    if (auto bytes = decoder.decodeData()) return quarn::Data{std::move(*bytes)};
    auto container = decoder.unkeyedContainer();
    quarn::Data data;
    while (!container->isAtEnd()) data.bytes.push_back(container->template decode<std::uint8_t>());
    return data;
  } else if constexpr (IsVector<T>::value) {
    using Element = typename T::value_type;
    auto container = decoder.unkeyedContainer();
    T result;
    while (!container->isAtEnd()) {
      if constexpr (IsOptional<Element>::value) {
        result.push_back(container->template decodeIfPresent<typename Element::value_type>());
      } else {
        result.push_back(container->template decode<Element>());
      }
    }
    return result;
  } else if constexpr (IsStringMap<T>::value) {
    auto container = decoder.container(KeySet::open("Dictionary"));
    T result;
    for (const auto& key : container->allKeys()) {
      result.emplace(key.stringValue, container->template decode<typename T::mapped_type>(key.stringValue));
    }
    return result;
  } else {
    static_assert(sizeof(T) == 0, "this type cannot be decoded: declare its fields with QN_CODABLE");
  }
}

// ---- Platform values --------------------------------------------------------------

template <>
struct Codable<quarn::UUID> {
  static void encode(const quarn::UUID& value, Encoder& encoder);
  static quarn::UUID decode(Decoder& decoder);
};

template <>
struct Codable<quarn::URL> {
  static void encode(const quarn::URL& value, Encoder& encoder);
  static quarn::URL decode(Decoder& decoder);
};

// 128-bit integers have no form in any of our formats.
template <>
struct Codable<__int128> {
  static void encode(const __int128& value, Encoder& encoder);
  static __int128 decode(Decoder& decoder);
};
template <>
struct Codable<unsigned __int128> {
  static void encode(const unsigned __int128& value, Encoder& encoder);
  static unsigned __int128 decode(Decoder& decoder);
};

}  // namespace quarn::coding

// ---- Declaration macros ----------------------------------------------------------

#define QN_CODING_PARENS ()
#define QN_CODING_EXPAND(...) QN_CODING_EXPAND3(QN_CODING_EXPAND3(QN_CODING_EXPAND3(QN_CODING_EXPAND3(__VA_ARGS__))))
#define QN_CODING_EXPAND3(...) QN_CODING_EXPAND2(QN_CODING_EXPAND2(QN_CODING_EXPAND2(QN_CODING_EXPAND2(__VA_ARGS__))))
#define QN_CODING_EXPAND2(...) QN_CODING_EXPAND1(QN_CODING_EXPAND1(QN_CODING_EXPAND1(QN_CODING_EXPAND1(__VA_ARGS__))))
#define QN_CODING_EXPAND1(...) __VA_ARGS__
#define QN_CODING_FOR_EACH(macro, context, ...) \
  __VA_OPT__(QN_CODING_EXPAND(QN_CODING_FOR_EACH_HELPER(macro, context, __VA_ARGS__)))
#define QN_CODING_FOR_EACH_HELPER(macro, context, first, ...) \
  macro(context, first) __VA_OPT__(, QN_CODING_FOR_EACH_AGAIN QN_CODING_PARENS(macro, context, __VA_ARGS__))
#define QN_CODING_FOR_EACH_AGAIN() QN_CODING_FOR_EACH_HELPER
#define QN_CODING_FIELD(Type, name) ::quarn::coding::field(#name, &Type::name)
#define QN_CODING_STRING_CASE(Enum, name) std::pair{Enum::name, std::string_view(#name)}

// Inside a record: its coding name and its fields, keyed by their names.
#define QN_CODABLE(Type, ...) QN_CODABLE_CASE(Type, #Type __VA_OPT__(, ) __VA_ARGS__)

// The same with a coding name (the case name of an enumeration case) of its own.
#define QN_CODABLE_CASE(Type, name, ...)                                                            \
  static constexpr std::string_view codingName = name;                                              \
  static auto codingFields() {                                                                      \
    return std::tuple{QN_CODING_FOR_EACH(QN_CODING_FIELD, Type __VA_OPT__(, ) __VA_ARGS__)};        \
  }

// A whole record for an enumeration case that carries nothing: `Name`
// travels as {"Name":{}}.
#define QN_CODABLE_EMPTY_CASE(Name)                                  \
  struct Name {                                                      \
    QN_CODABLE(Name)                                                 \
    friend bool operator==(const Name&, const Name&) = default;      \
  };

// A whole record for an enumeration case that carries one status code:
// `Name` travels as {"Name":{"_0":<code>}}.
#define QN_CODABLE_CODE_CASE(Name)                                   \
  struct Name {                                                      \
    std::int32_t _0 = 0;                                             \
    QN_CODABLE(Name, _0)                                             \
    friend bool operator==(const Name&, const Name&) = default;      \
  };

#define QN_CODING_INTEGER_CASE(Enum, name) Enum::name
// At namespace scope, next to the enum: it travels as its integer value.
#define QN_CODABLE_INTEGER_ENUM(Enum, ...)                                                          \
  [[maybe_unused]] inline auto codingIntegerValues(Enum) {                                         \
    return std::array{QN_CODING_FOR_EACH(QN_CODING_INTEGER_CASE, Enum, __VA_ARGS__)};               \
  }

// At namespace scope, next to the enum: it travels as the name of its case.
#define QN_CODABLE_STRING_ENUM(Enum, ...)                                                           \
  [[maybe_unused]] inline auto codingStringValues(Enum) {                                          \
    return std::array{QN_CODING_FOR_EACH(QN_CODING_STRING_CASE, Enum, __VA_ARGS__)};                \
  }
