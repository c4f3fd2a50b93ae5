/*
 * Compiles a code signing requirement into a tree and evaluates that tree against the facts of a
 * signature. The text is first split into tokens, then a recursive descent parser with one method
 * per precedence level builds the nodes, and evaluate walks them. Syntax errors travel as a
 * private exception from either stage up to compile, which hands them out as the error value. The
 * tree is immutable once built.
 */
#include "platform/codesign/requirement.h"

#include <cctype>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace quarn::codesign {

// Negation uses `left` alone, the two binary kinds use both children, and the rest are leaves with
// their operand in `value`. make fills the first four members by position, so new members belong
// at the end with a default.
struct Requirement::Node {
  enum class Kind { anchor, identifier, team, info, negation, conjunction, disjunction } kind;
  std::string value;
  std::shared_ptr<const Node> left, right;
  std::string key{};    // info: the dictionary key
  bool prefix = false;  // info: the value only has to begin with `value`
};

namespace {

using Node = Requirement::Node;
using NodePointer = std::shared_ptr<const Node>;

struct Token {
  enum class Kind { word, string, symbol, end } kind;
  std::string text;
};

class SyntaxError {
public:
  std::string message;
};

// The list closes with an end token, so the parser can look at the current token without a bounds
// check. For example, info[Build] = "4"* becomes the words info and Build, the string 4, and the
// symbols [ ] = * around them.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '"') {
      std::string value;
      ++i;
      while (true) {
        if (i >= text.size()) throw SyntaxError{"unterminated string"};
        char d = text[i++];
        if (d == '"') break;
        if (d == '\\') {
          if (i >= text.size()) throw SyntaxError{"unterminated string"};
          // A backslash takes the next character as it stands, so \" puts a quote into the string
          // instead of ending it.
          d = text[i++];
        }
        value += d;
      }
      tokens.push_back({Token::Kind::string, value});
    } else if (std::strchr("[]()!=*", c)) {
      tokens.push_back({Token::Kind::symbol, std::string(1, c)});
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-", c)) {
      std::size_t start = i;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || std::strchr("._-", text[i]))) ++i;
      // Dots and hyphens belong to words, so subject.OU is a single token and identifiers can go
      // without quotes.
      tokens.push_back({Token::Kind::word, std::string(text.substr(start, i - start))});
    } else {
      throw SyntaxError{fmt::format("unexpected character '{}'", c)};
    }
  }
  tokens.push_back({Token::Kind::end, {}});
  return tokens;
}

class Parser {
public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  NodePointer parse() {
    auto node = disjunction();
    // Without this check, text after a complete expression would be dropped in silence.
    if (peek().kind != Token::Kind::end) throw SyntaxError{fmt::format("unexpected '{}'", peek().text)};
    return node;
  }

private:
  const Token& peek() const { return tokens_[index_]; }
  // Stays on the end token once it is reached, so the index cannot leave the list.
  Token next() { return tokens_[index_ < tokens_.size() - 1 ? index_++ : index_]; }
  // Consumes the token only on a match, which lets callers try alternatives in turn. Callers ask
  // for words and symbols, never the end token, so the index stays in range here too.
  bool accept(Token::Kind kind, std::string_view text) {
    if (peek().kind == kind && peek().text == text) {
      ++index_;
      return true;
    }
    return false;
  }
  void expect(Token::Kind kind, std::string_view text) {
    if (!accept(kind, text)) throw SyntaxError{fmt::format("expected '{}'", text)};
  }
  std::string value() {
    // The equals sign is optional: identifier "a" and identifier = "a" mean the same.
    accept(Token::Kind::symbol, "=");
    auto token = next();
    if (token.kind != Token::Kind::string && token.kind != Token::Kind::word) throw SyntaxError{"expected a string"};
    return token.text;
  }
  static NodePointer make(Node::Kind kind, std::string value = {}, NodePointer left = {}, NodePointer right = {}) {
    return std::make_shared<const Node>(Node{kind, std::move(value), std::move(left), std::move(right)});
  }

  // The lowest precedence: "a or b and c" reads as a or (b and c), because each operand is a whole
  // conjunction. Chains group to the left.
  NodePointer disjunction() {
    auto node = conjunction();
    while (accept(Token::Kind::word, "or")) node = make(Node::Kind::disjunction, {}, node, conjunction());
    return node;
  }
  NodePointer conjunction() {
    auto node = unary();
    while (accept(Token::Kind::word, "and")) node = make(Node::Kind::conjunction, {}, node, unary());
    return node;
  }
  NodePointer unary() {
    // Recurses into unary rather than disjunction, so the sign binds tighter than "and": in "!a
    // and b" only a is negated.
    if (accept(Token::Kind::symbol, "!")) return make(Node::Kind::negation, {}, unary());
    if (accept(Token::Kind::symbol, "(")) {
      auto node = disjunction();
      expect(Token::Kind::symbol, ")");
      return node;
    }
    return primary();
  }
  NodePointer primary() {
    if (accept(Token::Kind::word, "anchor")) {
      expect(Token::Kind::word, "apple");
      accept(Token::Kind::word, "generic");
      return make(Node::Kind::anchor);
    }
    if (accept(Token::Kind::word, "identifier")) return make(Node::Kind::identifier, value());
    if (accept(Token::Kind::word, "certificate") || accept(Token::Kind::word, "cert")) {
      expect(Token::Kind::word, "leaf");
      expect(Token::Kind::symbol, "[");
      expect(Token::Kind::word, "subject.OU");
      expect(Token::Kind::symbol, "]");
      return make(Node::Kind::team, value());
    }
    if (accept(Token::Kind::word, "info")) {
      expect(Token::Kind::symbol, "[");
      auto key = next();
      if (key.kind != Token::Kind::word && key.kind != Token::Kind::string) throw SyntaxError{"expected a key"};
      expect(Token::Kind::symbol, "]");
      Node node{Node::Kind::info, value(), {}, {}, std::move(key.text)};
      // The star counts only after the closing quote or word; inside quotes it is an ordinary
      // character of the value.
      node.prefix = accept(Token::Kind::symbol, "*");
      return std::make_shared<const Node>(std::move(node));
    }
    throw SyntaxError{peek().kind == Token::Kind::end ? "unexpected end" : fmt::format("unknown term '{}'", peek().text)};
  }

  std::vector<Token> tokens_;
  std::size_t index_ = 0;
};

bool evaluate(const Node& node, const SigningFacts& facts) {
  switch (node.kind) {
    case Node::Kind::anchor: return facts.signedByAnchor;
    case Node::Kind::identifier: return facts.identifier == node.value;
    // An absent team never matches, not even a requirement that names an empty one.
    case Node::Kind::team: return !facts.team.empty() && facts.team == node.value;
    case Node::Kind::info: {
      const auto* text = facts.info.string(node.key);
      // A missing key or an entry that is no string does not match. With the prefix flag, the
      // value "4" accepts "42"; without it, only "4".
      return text && (node.prefix ? text->starts_with(node.value) : *text == node.value);
    }
    case Node::Kind::negation: return !evaluate(*node.left, facts);
    case Node::Kind::conjunction: return evaluate(*node.left, facts) && evaluate(*node.right, facts);
    case Node::Kind::disjunction: return evaluate(*node.left, facts) || evaluate(*node.right, facts);
  }
  return false;
}

}  // namespace

tl::expected<Requirement, std::string> Requirement::compile(std::string_view text) {
  try {
    return Requirement(std::string(text), Parser(tokenize(text)).parse());
  } catch (const SyntaxError& error) {
    // Only SyntaxError is turned into a result; other exceptions, such as a failed allocation,
    // pass through to the caller.
    return tl::unexpected(error.message);
  }
}

bool Requirement::isSatisfiedBy(const SigningFacts& facts) const { return evaluate(*root_, facts); }

}  // namespace quarn::codesign
