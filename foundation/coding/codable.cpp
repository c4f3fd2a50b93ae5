/*
 * Codes the values that have no field declarations of their own: UUIDs as text, URLs through a
 * format's own hook or else as a keyed object, and 128-bit integers as an error. The base-class
 * hooks answer false or nothing, which tells the caller that the format has no special form. The
 * caller then falls back to the general one, a keyed object for a URL or an array of bytes for
 * Data.
 */
#include "foundation/coding/codable.h"

namespace quarn::coding {

std::string_view scalarTypeName(ScalarType type) {
  // Indexed by the enumerator's value, so the order here must follow ScalarType exactly.
  static constexpr std::string_view names[] = {"Bool",  "String", "Double", "Float",  "Int8",   "Int16",
                                               "Int32", "Int64",  "UInt8",  "UInt16", "UInt32", "UInt64"};
  return names[static_cast<std::size_t>(type)];
}

bool Encoder::encodeURL(const quarn::URL&) { return false; }
bool Encoder::encodeData(std::span<const std::uint8_t>) { return false; }
std::optional<quarn::URL> Decoder::decodeURL() { return std::nullopt; }
std::optional<std::vector<std::uint8_t>> Decoder::decodeData() { return std::nullopt; }

void Codable<quarn::UUID>::encode(const quarn::UUID& value, Encoder& encoder) {
  encoder.singleValueContainer()->encode(value.uuidString());
}

quarn::UUID Codable<quarn::UUID>::decode(Decoder& decoder) {
  auto container = decoder.singleValueContainer();
  auto text = container->decode<std::string>();
  auto uuid = quarn::UUID::parse(text);
  if (!uuid) {
    throw DecodingError::dataCorrupted(container->codingPath(),
                                       "Attempted to decode UUID from invalid UUID string.");
  }
  return *uuid;
}

namespace {
const KeySet& urlKeys() {
  static const KeySet& keys = *new KeySet("URL", {"base", "relative"});  // never destroyed: pool tasks code during exit
  return keys;
}
}  // namespace

void Codable<quarn::URL>::encode(const quarn::URL& value, Encoder& encoder) {
  // Return before asking for a container, or a format that has written the URL itself would
  // receive a second value.
  if (encoder.encodeURL(value)) return;
  auto container = encoder.container(urlKeys());
  container->encode(value.relativeString(), "relative");
  if (const auto* base = value.baseURL()) container->encode(*base, "base");
}

quarn::URL Codable<quarn::URL>::decode(Decoder& decoder) {
  if (auto url = decoder.decodeURL()) return *url;
  auto container = decoder.container(urlKeys());
  auto relative = container->decode<std::string>("relative");
  // The base key is written only when there is a base, so its absence is normal and reads as
  // empty.
  auto base = container->decodeIfPresent<quarn::URL>("base");
  auto url = quarn::URL::parse(relative, std::move(base));
  if (!url) throw DecodingError::dataCorrupted(container->codingPath(), "Invalid URL string.");
  return *url;
}

// This specialisation makes CanCode true for the type, so the refusal comes at run time, with the
// coding path.
void Codable<__int128>::encode(const __int128&, Encoder& encoder) {
  throw EncodingError("Int128", encoder.codingPath(), "Int128 values cannot be encoded");
}
__int128 Codable<__int128>::decode(Decoder& decoder) {
  throw DecodingError::typeMismatch("Int128", decoder.codingPath(), "Int128 values cannot be decoded");
}
void Codable<unsigned __int128>::encode(const unsigned __int128&, Encoder& encoder) {
  throw EncodingError("UInt128", encoder.codingPath(), "UInt128 values cannot be encoded");
}
unsigned __int128 Codable<unsigned __int128>::decode(Decoder& decoder) {
  throw DecodingError::typeMismatch("UInt128", decoder.codingPath(), "UInt128 values cannot be decoded");
}

}  // namespace quarn::coding
