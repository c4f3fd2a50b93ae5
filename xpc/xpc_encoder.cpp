// Every container is a node that makes its XPC object only when the whole
// value has been written: a record may still fill a nested container after it
// has written the container's siblings.

#include "xpc/xpc_encoder.h"

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/system/fatal.h"
#include "xpc/xpc_raw_object.h"

namespace quarn::qnxpc {

using coding::CodingPath;
using coding::EncodingError;
using coding::KeySet;
using coding::Scalar;

namespace {

// A signalling NaN has no portable double form of its own: it travels as the
// one quiet-bit-clear pattern 0x7FF4000000000000.
double widenFloat(float value) {
  // An ordinary conversion would set a NaN's quiet bit, so a signalling NaN is recognised by its
  // bits first. 0x7FA00000 has all exponent bits set, a fraction of 0x200000 and a clear quiet
  // bit, so it takes the fixed pattern, which narrowDouble turns back into 0x7FA00000. Infinity,
  // 0x7F800000, has fraction zero and converts normally.
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const bool exponentAllOnes = (bits & 0x7F800000u) == 0x7F800000u;
  const bool fractionNonZero = (bits & 0x007FFFFFu) != 0;
  const bool quiet = (bits & 0x00400000u) != 0;
  if (exponentAllOnes && fractionNonZero && !quiet) return std::bit_cast<double>(std::uint64_t{0x7FF4000000000000});
  return static_cast<double>(value);
}

xpc::Object scalarObject(const Scalar& value) {
  return std::visit(
      []<class V>(const V& v) -> xpc::Object {
        // The order of the tests matters. bool is not a signed type and would fall through to
        // uint64; float and double count as signed and would be cut to int64. Of the integers, an
        // int8 of -5 becomes int64 and a uint8 of 200 becomes uint64, as the decoder requires.
        if constexpr (std::is_same_v<V, bool>) return xpc::Object::boolean(v);
        else if constexpr (std::is_same_v<V, std::string_view>) return xpc::Object::string(v);
        else if constexpr (std::is_same_v<V, double>) return xpc::Object::real(v);
        else if constexpr (std::is_same_v<V, float>) return xpc::Object::real(widenFloat(v));
        else if constexpr (std::is_signed_v<V>) return xpc::Object::int64(static_cast<std::int64_t>(v));
        else return xpc::Object::uint64(static_cast<std::uint64_t>(v));
      },
      value);
}

// Stands for a part of the value whose XPC object is asked for late. A parent keeps its children
// as shared nodes and calls encodedValue on them when its own is called, so writes to a container
// already handed out still count until then.
class EncodingNode {
public:
  virtual ~EncodingNode() = default;
  // A new object for this node, or the first error of its subtree.
  virtual xpc::Object encodedValue() const = 0;
};

class EncodedValueNode final : public EncodingNode {
public:
  explicit EncodedValueNode(xpc::Object object) : object_(std::move(object)) {}
  xpc::Object encodedValue() const override { return object_; }

private:
  xpc::Object object_;
};

// Scalars are turned into objects at once rather than deferred, since a Scalar may merely view its
// text, which need not outlive the call.
std::shared_ptr<EncodingNode> finished(xpc::Object object) {
  return std::make_shared<EncodedValueNode>(std::move(object));
}

class EncoderNode;

// Builds a dictionary from the nodes stored by key. Writing a key again replaces its node; a
// nested container handed out earlier for that key can still be written to, but its content no
// longer reaches the result.
class KeyedNode final : public EncodingNode, public coding::KeyedEncodingContainer {
public:
  KeyedNode(CodingPath path, KeySet keys) : path_(std::move(path)), keys_(std::move(keys)) {}
  const CodingPath& codingPath() const override { return path_; }

  xpc::Object encodedValue() const override {
    auto dictionary = xpc::Object::dictionary();
    for (const auto& [key, node] : nodes_) dictionary.set(key, node->encodedValue());
    return dictionary;
  }

  void encodeNil(std::string_view key) override { store(key, finished(xpc::Object::null())); }
  void encodeScalar(const Scalar& value, std::string_view key) override { store(key, finished(scalarObject(value))); }
  void encodeValue(coding::ValueWriter write, std::string_view key) override;
  std::shared_ptr<coding::KeyedEncodingContainer> nestedContainer(const KeySet& keys, std::string_view key) override {
    auto node = std::make_shared<KeyedNode>(coding::appending(path_, key), keys);
    store(key, node);
    return node;
  }
  std::shared_ptr<coding::UnkeyedEncodingContainer> nestedUnkeyedContainer(std::string_view key) override;
  std::shared_ptr<coding::Encoder> superEncoder(std::string_view key) override;
  std::shared_ptr<coding::Encoder> superEncoder() override {
    if (!keys_.contains("super")) system::fatalError("QNXPC/XPCKeyedEncodingContainer", 131);
    return superEncoder("super");
  }

private:
  void store(std::string_view key, std::shared_ptr<EncodingNode> node) { nodes_[std::string(key)] = std::move(node); }

  CodingPath path_;
  KeySet keys_;
  std::map<std::string, std::shared_ptr<EncodingNode>, std::less<>> nodes_;
};

// Builds an array in the order of the calls. A nested container takes its place when it is
// requested, so elements added later follow it even if it is filled last.
class UnkeyedNode final : public EncodingNode, public coding::UnkeyedEncodingContainer {
public:
  explicit UnkeyedNode(CodingPath path) : path_(std::move(path)) {}
  const CodingPath& codingPath() const override { return path_; }
  std::size_t count() const override { return nodes_.size(); }

  xpc::Object encodedValue() const override {
    auto array = xpc::Object::array();
    for (const auto& node : nodes_) array.append(node->encodedValue());
    return array;
  }

  void encodeNil() override { nodes_.push_back(finished(xpc::Object::null())); }
  void encodeScalar(const Scalar& value) override { nodes_.push_back(finished(scalarObject(value))); }
  void encodeValue(coding::ValueWriter write) override;
  std::shared_ptr<coding::KeyedEncodingContainer> nestedContainer(const KeySet& keys) override {
    auto node = std::make_shared<KeyedNode>(path_, keys);
    nodes_.push_back(node);
    return node;
  }
  std::shared_ptr<coding::UnkeyedEncodingContainer> nestedUnkeyedContainer() override {
    auto node = std::make_shared<UnkeyedNode>(path_);
    nodes_.push_back(node);
    return node;
  }
  std::shared_ptr<coding::Encoder> superEncoder() override;

private:
  CodingPath path_;
  std::vector<std::shared_ptr<EncodingNode>> nodes_;
};

// Holds one value, the last one written. The third base lets encodeRawObject recognise it and hand
// over a ready XPC object.
class SingleValueNode final : public EncodingNode,
                              public coding::SingleValueEncodingContainer,
                              public XPCObjectEncodingContainer {
public:
  explicit SingleValueNode(CodingPath path) : path_(std::move(path)) {}
  const CodingPath& codingPath() const override { return path_; }

  xpc::Object encodedValue() const override {
    // Asking for a single-value container and writing nothing is an error, unlike an EncoderNode
    // from which no container was requested, which gives an empty dictionary.
    if (!content_) throw EncodingError("", path_, "No value encoded");
    return content_->encodedValue();
  }

  void encodeObject(xpc::Object object) override { content_ = finished(std::move(object)); }
  void encodeNil() override { content_ = finished(xpc::Object::null()); }
  void encodeScalar(const Scalar& value) override { content_ = finished(scalarObject(value)); }
  void encodeValue(coding::ValueWriter write) override;

private:
  CodingPath path_;
  std::shared_ptr<EncodingNode> content_;
};

// The encoder given to a value's own encode step. It keeps just the container requested last, so
// asking for a second one drops from the result what was written to the first.
class EncoderNode final : public EncodingNode, public coding::Encoder {
public:
  explicit EncoderNode(CodingPath path) : path_(std::move(path)) {}
  const CodingPath& codingPath() const override { return path_; }

  xpc::Object encodedValue() const override {
    return container_ ? container_->encodedValue() : xpc::Object::dictionary();
  }

  std::shared_ptr<coding::KeyedEncodingContainer> container(const KeySet& keys) override {
    return install(std::make_shared<KeyedNode>(path_, keys));
  }
  std::shared_ptr<coding::UnkeyedEncodingContainer> unkeyedContainer() override {
    return install(std::make_shared<UnkeyedNode>(path_));
  }
  std::shared_ptr<coding::SingleValueEncodingContainer> singleValueContainer() override {
    return install(std::make_shared<SingleValueNode>(path_));
  }

private:
  template <class Node>
  std::shared_ptr<Node> install(std::shared_ptr<Node> node) {
    container_ = node;
    return node;
  }

  CodingPath path_;
  std::shared_ptr<EncodingNode> container_;
};

// Runs a value's own encode step on a fresh encoder; the encoder is kept only
// when the step succeeds.
std::shared_ptr<EncoderNode> written(const CodingPath& path, coding::ValueWriter write) {
  auto encoder = std::make_shared<EncoderNode>(path);
  write(*encoder);
  return encoder;
}

void KeyedNode::encodeValue(coding::ValueWriter write, std::string_view key) { store(key, written(path_, write)); }

std::shared_ptr<coding::UnkeyedEncodingContainer> KeyedNode::nestedUnkeyedContainer(std::string_view key) {
  auto node = std::make_shared<UnkeyedNode>(coding::appending(path_, key));
  store(key, node);
  return node;
}

std::shared_ptr<coding::Encoder> KeyedNode::superEncoder(std::string_view key) {
  auto encoder = std::make_shared<EncoderNode>(coding::appending(path_, key));
  // Stored while still empty: the caller fills the encoder later, and if it requests no container,
  // the key holds an empty dictionary.
  store(key, encoder);
  return encoder;
}

// The value is written before push_back, so a step that throws adds no element and count stays the
// same.
void UnkeyedNode::encodeValue(coding::ValueWriter write) { nodes_.push_back(written(path_, write)); }

std::shared_ptr<coding::Encoder> UnkeyedNode::superEncoder() {
  auto encoder = std::make_shared<EncoderNode>(path_);
  nodes_.push_back(encoder);
  return encoder;
}

void SingleValueNode::encodeValue(coding::ValueWriter write) { content_ = written(path_, write); }

}  // namespace

xpc::Object XPCEncoder::encodeWith(coding::ValueWriter write) const {
  // Works in two phases: the write step runs to its end and builds the tree of nodes, then
  // encodedValue turns the tree into objects. Containers must be filled before the step returns,
  // as later writes no longer reach the result.
  return written({}, write)->encodedValue();
}

void encodeRawObject(coding::SingleValueEncodingContainer& container, xpc::Object object) {
  // The cast goes across to a sibling base and gives null for a container that takes no raw
  // objects. object is moved only when the cast succeeds, so the error below can still describe
  // it.
  if (auto* xpcContainer = dynamic_cast<XPCObjectEncodingContainer*>(&container)) {
    xpcContainer->encodeObject(std::move(object));
    return;
  }
  throw EncodingError(object.description(), container.codingPath(),
                      "xpc_object_t can only be encoded using an XPCEncoder");
}

}  // namespace quarn::qnxpc
