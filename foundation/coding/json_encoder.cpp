// The JSON encoder keeps every container as a node and writes the text only
// when the whole value has been written (a record may still add to a nested
// container after creating it).

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/encoding/base64.h"
#include "foundation/coding/json_coder.h"

namespace quarn::coding {

namespace {

// One piece of the output tree. The containers below are nodes as well as the interface handed to
// the value, so what is written through a container lands directly in the tree its parent holds.
class Node {
public:
  virtual ~Node() = default;
  virtual void write(std::string& out) const = 0;
};

// Holds text that is already final JSON. Scalars are rendered when they are encoded, so an
// infinite number fails at that call and not when the text is written.
class LiteralNode final : public Node {
public:
  explicit LiteralNode(std::string text) : text_(std::move(text)) {}
  void write(std::string& out) const override { out += text_; }

private:
  std::string text_;
};

// Works on the original type because the shortest text differs: 0.1f prints as 0.1, but widened to
// double it would show the float's rounding error. NaN and the infinities throw, as JSON has no
// form for them.
template <class F>
std::string formatFloat(F value, const CodingPath& path, std::string_view typeName) {
  if (!std::isfinite(value)) {
    auto name = std::isnan(value) ? "nan" : (value > 0 ? "infinity" : "-infinity");
    throw EncodingError(std::string(typeName), path,
                        fmt::format("Unable to encode {}.{} directly in JSON.", typeName, name));
  }
  // Needs its own case, since the integer cast below would drop the sign.
  if (value == 0 && std::signbit(value)) return "-0";
  // Integral values below 2^53 print without a fraction, like the platform encoder.
  if (value == std::trunc(value) && std::fabs(double(value)) < 9007199254740992.0) {
    // The bound just tested keeps the value well within long long. So 3.0 prints as 3, while 2.5
    // goes on to the last line.
    return fmt::format("{}", static_cast<long long>(value));
  }
  return fmt::format("{}", value);
}

// Chooses the form by the exact type held. The path serves only the error that formatFloat() may
// throw.
std::string scalarText(const Scalar& value, const CodingPath& path) {
  return std::visit(
      [&]<class V>(const V& v) -> std::string {
        if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, std::string_view>) return jsonQuoted(v);
        else if constexpr (std::is_same_v<V, double>) return formatFloat(v, path, "Double");
        else if constexpr (std::is_same_v<V, float>) return formatFloat(v, path, "Float");
        else return fmt::format("{}", v);
      },
      value);
}

class JSONEncoderImpl;

// An object whose members stand in the order their keys were first stored. Nested containers are
// shared between this list and the caller, so additions made after nestedContainer() returns still
// appear in the text.
class KeyedNode final : public Node, public KeyedEncodingContainer {
public:
  explicit KeyedNode(CodingPath path) : path_(std::move(path)) {}
  const CodingPath& codingPath() const override { return path_; }

  void write(std::string& out) const override {
    out += '{';
    bool first = true;
    for (const auto& [key, node] : members_) {
      if (!first) out += ',';
      first = false;
      out += jsonQuoted(key);
      out += ':';
      node->write(out);
    }
    out += '}';
  }

  void encodeNil(std::string_view key) override { store(key, std::make_shared<LiteralNode>("null")); }
  void encodeScalar(const Scalar& value, std::string_view key) override {
    // The text is made before store() runs, so a number that cannot be written leaves an earlier
    // value under this key untouched.
    store(key, std::make_shared<LiteralNode>(scalarText(value, appending(path_, key))));
  }
  void encodeValue(ValueWriter write, std::string_view key) override;
  // The key set is ignored: keys are written as given, without a check against it.
  std::shared_ptr<KeyedEncodingContainer> nestedContainer(const KeySet&, std::string_view key) override {
    auto node = std::make_shared<KeyedNode>(appending(path_, key));
    store(key, node);
    return node;
  }
  std::shared_ptr<UnkeyedEncodingContainer> nestedUnkeyedContainer(std::string_view key) override;
  std::shared_ptr<Encoder> superEncoder(std::string_view key) override;

  // Keeps keys unique. Storing a, b and then a again gives the new a followed by b. A nested
  // container replaced this way stays alive for whoever holds it, but later writes to it no longer
  // reach the output. The search is linear in the number of members.
  void store(std::string_view key, std::shared_ptr<Node> node) {
    for (auto& [existing, slot] : members_) {
      if (existing == key) {
        slot = std::move(node);
        return;
      }
    }
    members_.emplace_back(std::string(key), std::move(node));
  }

private:
  CodingPath path_;
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> members_;
};

// An array that only grows. A nested container takes its position, and counts in count(), when it
// is created and not when it is filled.
class UnkeyedNode final : public Node, public UnkeyedEncodingContainer {
public:
  explicit UnkeyedNode(CodingPath path) : path_(std::move(path)) {}
  const CodingPath& codingPath() const override { return path_; }
  std::size_t count() const override { return elements_.size(); }

  void write(std::string& out) const override {
    out += '[';
    for (std::size_t i = 0; i < elements_.size(); ++i) {
      if (i) out += ',';
      elements_[i]->write(out);
    }
    out += ']';
  }

  void encodeNil() override { elements_.push_back(std::make_shared<LiteralNode>("null")); }
  void encodeScalar(const Scalar& value) override {
    // Errors carry the path of the array without an index, unlike in the decoder, which adds
    // "Index n".
    elements_.push_back(std::make_shared<LiteralNode>(scalarText(value, path_)));
  }
  void encodeValue(ValueWriter write) override;
  std::shared_ptr<KeyedEncodingContainer> nestedContainer(const KeySet&) override {
    auto node = std::make_shared<KeyedNode>(path_);
    elements_.push_back(node);
    return node;
  }
  std::shared_ptr<UnkeyedEncodingContainer> nestedUnkeyedContainer() override {
    auto node = std::make_shared<UnkeyedNode>(path_);
    elements_.push_back(node);
    return node;
  }
  std::shared_ptr<Encoder> superEncoder() override;

private:
  CodingPath path_;
  std::vector<std::shared_ptr<Node>> elements_;
};

// Holds one value; encoding again replaces it.
class SingleNode final : public Node, public SingleValueEncodingContainer {
public:
  explicit SingleNode(CodingPath path) : path_(std::move(path)) {}
  const CodingPath& codingPath() const override { return path_; }

  void write(std::string& out) const override {
    // A container that was requested but never filled is noticed only here, while the text is
    // being written.
    if (!content_) throw EncodingError("Optional<Any>.none", path_, "No value encoded");
    content_->write(out);
  }

  void encodeNil() override { content_ = std::make_shared<LiteralNode>("null"); }
  void encodeScalar(const Scalar& value) override {
    content_ = std::make_shared<LiteralNode>(scalarText(value, path_));
  }
  void encodeValue(ValueWriter write) override;

private:
  CodingPath path_;
  std::shared_ptr<Node> content_;
};

// Being a node itself, an encoder can be placed in the tree before it has a container, which
// superEncoder() relies on. container_ holds the latest request; containers from earlier requests
// drop out of the output.
class JSONEncoderImpl final : public Node, public Encoder {
public:
  explicit JSONEncoderImpl(CodingPath path) : path_(std::move(path)) {}
  const CodingPath& codingPath() const override { return path_; }

  std::shared_ptr<KeyedEncodingContainer> container(const KeySet&) override {
    auto node = std::make_shared<KeyedNode>(path_);
    container_ = node;
    return node;
  }
  std::shared_ptr<UnkeyedEncodingContainer> unkeyedContainer() override {
    auto node = std::make_shared<UnkeyedNode>(path_);
    container_ = node;
    return node;
  }
  std::shared_ptr<SingleValueEncodingContainer> singleValueContainer() override {
    auto node = std::make_shared<SingleNode>(path_);
    container_ = node;
    return node;
  }

  bool encodeURL(const quarn::URL& url) override {
    // The node outlives the temporary pointer because container_ also holds it.
    singleValueContainer()->encode(url.absoluteString());
    return true;
  }
  bool encodeData(std::span<const std::uint8_t> bytes) override {
    // The text is quoted like other strings, so a "/" in the Base64 comes out as "\/".
    singleValueContainer()->encode(encoding::base64Encode(bytes));
    return true;
  }

  // A value that asked for no container is an empty object.
  void write(std::string& out) const override {
    if (container_) container_->write(out);
    else out += "{}";
  }

  // Runs a value's encode step on a fresh encoder; nothing survives a failure.
  static std::shared_ptr<JSONEncoderImpl> run(const CodingPath& path, ValueWriter write) {
    auto encoder = std::make_shared<JSONEncoderImpl>(path);
    // If this throws, the new encoder is dropped and the caller never gets to the step that would
    // put it in the tree.
    write(*encoder);
    return encoder;
  }

private:
  CodingPath path_;
  std::shared_ptr<Node> container_;
};

void KeyedNode::encodeValue(ValueWriter write, std::string_view key) {
  // run() finishes before store() starts, so a failed value leaves the members as they were.
  store(key, JSONEncoderImpl::run(appending(path_, key), write));
}
std::shared_ptr<UnkeyedEncodingContainer> KeyedNode::nestedUnkeyedContainer(std::string_view key) {
  auto node = std::make_shared<UnkeyedNode>(appending(path_, key));
  store(key, node);
  return node;
}
std::shared_ptr<Encoder> KeyedNode::superEncoder(std::string_view key) {
  auto encoder = std::make_shared<JSONEncoderImpl>(appending(path_, key));
  // Stored while still empty and filled by the caller afterwards. If the caller asks it for no
  // container, the member is written as {}.
  store(key, encoder);
  return encoder;
}
// The element is added once run() has returned, so a failure leaves count() unchanged.
void UnkeyedNode::encodeValue(ValueWriter write) { elements_.push_back(JSONEncoderImpl::run(path_, write)); }
std::shared_ptr<Encoder> UnkeyedNode::superEncoder() {
  auto encoder = std::make_shared<JSONEncoderImpl>(path_);
  elements_.push_back(encoder);
  return encoder;
}
void SingleNode::encodeValue(ValueWriter write) { content_ = JSONEncoderImpl::run(path_, write); }

}  // namespace

std::string jsonQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Read as unsigned so that bytes from 0x80 up do not turn negative and pass the control
  // character test. They are copied as they are, which keeps UTF-8 text intact.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Works in two steps: the value first builds the whole tree, then the tree is written. The second
// step can still throw for an unfilled single value container, in which case the partial text is
// discarded with the local string.
std::string JSONEncoder::encodeWith(ValueWriter write) const {
  auto encoder = JSONEncoderImpl::run({}, write);
  std::string out;
  encoder->write(out);
  return out;
}

}  // namespace quarn::coding
