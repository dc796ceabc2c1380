/*
 * Turns requirement text into a tree and judges that tree against the facts of a signature. The
 * text goes through tokenize, which yields a flat list closed by an end token, then through a
 * recursive-descent Parser whose methods nest by precedence; the Requirement keeps the root node.
 * The tree is walked in two ways: evaluate gives a plain yes or no, while
 * evaluateWithoutIdentifier adds a third value for what the identifier leaves open. Both walks
 * rely on shapes the parser guarantees, such as a negation having one child.
 */
#include "platform/codesign/requirement.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <vector>

#include "platform/codesign/code_signature_error.h"

namespace zelkakiv::codesign {

namespace {

// Requirements are short; the caps keep a hostile text from exhausting the
// stack or the heap of whoever compiles it.
constexpr std::size_t kMaxRequirementLength = 4096;
// Bounds the parser's recursion: each "!" or "(" adds a level, so 64 of them in a row pass and a
// 65th fails.
constexpr int kMaxNesting = 64;
constexpr std::size_t kMaxStringLength = 1024;

// Keywords such as "or" and "anchor" arrive as plain words; the parser tells them apart by text
// and place.
enum class TokenKind { word, string, open, close, openBracket, closeBracket, bang, equals, end };

struct Token {
  TokenKind kind;
  std::string text;
};

// The cast matters because isalnum is undefined for negative values. The dot counts as a word
// character so that field.1.2.840 arrives as one token.
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-'; }

std::vector<Token> tokenize(std::string_view text) {
  if (text.size() > kMaxRequirementLength) throw RequirementSyntaxError("requirement is too long");
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '!' || c == '=') {
      static constexpr std::string_view kSingles = "()[]!=";
      // The order must match kSingles, since a character's position there picks its kind: '[' is
      // at index 2, which gives openBracket.
      static constexpr TokenKind kKinds[] = {TokenKind::open,         TokenKind::close, TokenKind::openBracket,
                                             TokenKind::closeBracket, TokenKind::bang,  TokenKind::equals};
      tokens.push_back({kKinds[kSingles.find(c)], std::string(1, c)});
      ++i;
    } else if (c == '"') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\') {
          // A backslash that ends the text leaves closed false, so it is reported as an
          // unterminated string.
          if (i == text.size()) break;
          d = text[i++];
          if (d != '"' && d != '\\') throw RequirementSyntaxError("unknown escape in string");
        } else if (static_cast<unsigned char>(d) < 0x20) {
          // The comparison is unsigned so that UTF-8 bytes from 0x80 up are accepted; as negative
          // chars they would count as below 0x20.
          throw RequirementSyntaxError("control character in string");
        }
        value.push_back(d);
        // Counts bytes after escapes are resolved, so \" adds one; 1024 bytes pass and the next
        // one fails.
        if (value.size() > kMaxStringLength) throw RequirementSyntaxError("string is too long");
      }
      if (!closed) throw RequirementSyntaxError("unterminated string");
      tokens.push_back({TokenKind::string, std::move(value)});
    } else if (isWordChar(c)) {
      const std::size_t start = i;
      while (i < text.size() && isWordChar(text[i])) ++i;
      tokens.push_back({TokenKind::word, std::string(text.substr(start, i - start))});
    } else {
      throw RequirementSyntaxError("unexpected character '" + std::string(1, c) + "'");
    }
  }
  // The parser peeks without a bounds check and depends on this last token being there, even for
  // empty text.
  tokens.push_back({TokenKind::end, {}});
  return tokens;
}

bool isNumericOid(std::string_view oid) {
  int arcs = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < oid.size() && std::isdigit(static_cast<unsigned char>(oid[i])) != 0) ++i;
    // Refuses an empty arc, one of more than nine digits, or a leading zero. The empty test comes
    // first, as oid[start] may lie past the end.
    if (i == start || i - start > 9 || (oid[start] == '0' && i - start > 1)) return false;
    ++arcs;
    if (i == oid.size()) return arcs >= 2;
    if (oid[i] != '.') return false;
    ++i;
  }
}

// NID_undef marks a field outside the supported set; parseTerm turns it into a syntax error, so it
// never reaches evaluation.
int subjectNid(std::string_view field) {
  if (field == "OU") return NID_organizationalUnitName;
  if (field == "CN") return NID_commonName;
  if (field == "O") return NID_organizationName;
  if (field == "C") return NID_countryName;
  return NID_undef;
}

}  // namespace

// Three-valued truth for judging a requirement while the identifier is unknown.
enum class Truth { no, yes, unknown };

// One struct serves every kind: allOf and anyOf hold at least two children, negation exactly one,
// and the terms none. Nodes are shared as const once the parser hands them on.
struct Requirement::Node {
  enum class Kind { allOf, anyOf, negation, anchor, identifier, fieldExists, subjectEquals };
  Kind kind;
  std::vector<std::shared_ptr<const Node>> children;
  std::string oid;      // fieldExists
  int nid = NID_undef;  // subjectEquals
  std::string value;    // identifier, subjectEquals

  bool evaluate(const SigningFacts& facts) const noexcept;
  // Kleene logic: an identifier term is unknown, everything else as evaluate().
  Truth evaluateWithoutIdentifier(const SigningFacts& facts) const noexcept;
};

namespace {

using NodePtr = std::shared_ptr<const Requirement::Node>;
using Kind = Requirement::Node::Kind;

// Recursive descent with one token of look-ahead. Each parse method starts at the current token,
// leaves pos_ just after what it consumed, and returns a non-null node or throws.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  NodePtr parseAll() {
    NodePtr root = parseOr(0);
    // Without this check trailing text would be silently ignored: "anchor apple generic )" parses
    // as a term and then fails here on the bracket.
    if (peek().kind != TokenKind::end) fail("unexpected '" + peek().text + "'");
    return root;
  }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  // Stays on the end token instead of stepping past it, so peek remains in range.
  Token take() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  [[noreturn]] static void fail(const std::string& why) { throw RequirementSyntaxError(why); }

  // Only word tokens match, so a quoted "or" remains a string. Stepping pos_ directly is in range
  // because the end token is not a word.
  bool takeWord(std::string_view word) {
    if (peek().kind == TokenKind::word && peek().text == word) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expectWord(std::string_view word) {
    if (!takeWord(word)) fail("expected '" + std::string(word) + "'");
  }
  void expect(TokenKind kind, std::string_view what) {
    if (peek().kind != kind) fail("expected " + std::string(what));
    ++pos_;
  }
  std::string expectString() {
    if (peek().kind != TokenKind::string) fail("expected a quoted string");
    return take().text;
  }

  // A lone part is returned as it is, so brackets and single terms add no node. A run of operators
  // becomes one wide node: a or b or c has three children, not two levels.
  static NodePtr combine(Kind kind, std::vector<NodePtr> parts) {
    if (parts.size() == 1) return parts.front();
    auto node = std::make_shared<Requirement::Node>();
    node->kind = kind;
    node->children = std::move(parts);
    return node;
  }

  // "and" binds tighter because each part is a whole parseAnd: a or b and c becomes anyOf(a,
  // allOf(b, c)).
  NodePtr parseOr(int depth) {
    if (depth > kMaxNesting) fail("requirement is nested too deeply");
    std::vector<NodePtr> parts{parseAnd(depth)};
    while (takeWord("or")) parts.push_back(parseAnd(depth));
    return combine(Kind::anyOf, std::move(parts));
  }

  NodePtr parseAnd(int depth) {
    std::vector<NodePtr> parts{parseUnary(depth)};
    while (takeWord("and")) parts.push_back(parseUnary(depth));
    return combine(Kind::allOf, std::move(parts));
  }

  NodePtr parseUnary(int depth) {
    // Checked here as well because a run of "!" recurses into parseUnary without passing through
    // parseOr.
    if (depth > kMaxNesting) fail("requirement is nested too deeply");
    if (peek().kind == TokenKind::bang) {
      ++pos_;
      auto node = std::make_shared<Requirement::Node>();
      node->kind = Kind::negation;
      // Takes only the next unary, so "! a and b" means (! a) and b.
      node->children.push_back(parseUnary(depth + 1));
      return node;
    }
    if (peek().kind == TokenKind::open) {
      ++pos_;
      NodePtr inner = parseOr(depth + 1);
      expect(TokenKind::close, "')'");
      return inner;
    }
    return parseTerm();
  }

  NodePtr parseTerm() {
    auto node = std::make_shared<Requirement::Node>();
    if (takeWord("anchor")) {
      expectWord("apple");
      expectWord("generic");
      node->kind = Kind::anchor;
      return node;
    }
    if (takeWord("identifier")) {
      // The equals sign is optional and leaves no trace in the tree.
      if (peek().kind == TokenKind::equals) ++pos_;
      node->kind = Kind::identifier;
      node->value = expectString();
      return node;
    }
    if (takeWord("certificate")) {
      expectWord("leaf");
      expect(TokenKind::openBracket, "'['");
      if (peek().kind != TokenKind::word) fail("expected a certificate field");
      const std::string key = take().text;
      expect(TokenKind::closeBracket, "']'");
      // A match at position 0 is a prefix test, and substr(6) then drops "field.".
      if (key.rfind("field.", 0) == 0) {
        const std::string oid = key.substr(6);
        if (!isNumericOid(oid)) fail("malformed object identifier '" + oid + "'");
        expectWord("exists");
        node->kind = Kind::fieldExists;
        node->oid = oid;
        return node;
      }
      if (key.rfind("subject.", 0) == 0) {
        node->nid = subjectNid(key.substr(8));
        if (node->nid == NID_undef) fail("unsupported subject field '" + key + "'");
        expect(TokenKind::equals, "'='");
        node->kind = Kind::subjectEquals;
        node->value = expectString();
        return node;
      }
      fail("unsupported certificate field '" + key + "'");
    }
    if (peek().kind == TokenKind::end) fail("unexpected end of requirement");
    fail("unexpected '" + peek().text + "'");
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// Only the extension's presence counts; its value is not looked at. The flag 1 makes OBJ_txt2obj
// take dotted numbers only, not names.
bool leafHasExtension(const X509* leaf, const std::string& oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
  if (obj == nullptr) return false;
  const bool found = X509_get_ext_by_OBJ(leaf, obj, -1) >= 0;
  ASN1_OBJECT_free(obj);
  return found;
}

// A subject may carry the same field several times, and one equal entry is enough: with OU=A and
// OU=B, either value matches. Each search resumes after index i.
bool leafSubjectHas(const X509* leaf, int nid, const std::string& value) {
  const X509_NAME* name = X509_get_subject_name(leaf);
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    // Converting to UTF-8 lets entries in different ASN.1 string types compare equal. On success
    // the buffer is ours to free; on failure the entry is skipped.
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) continue;
    // The explicit length keeps an embedded zero byte from cutting the value short.
    const bool equal = std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len)) == value;
    OPENSSL_free(utf8);
    if (equal) return true;
  }
  return false;
}

}  // namespace

// Each term needs a leaf certificate, so on unsigned code a term is false and its negation true.
bool Requirement::Node::evaluate(const SigningFacts& facts) const noexcept {
  switch (kind) {
    case Kind::allOf:
      for (const auto& c : children)
        if (!c->evaluate(facts)) return false;
      return true;
    case Kind::anyOf:
      for (const auto& c : children)
        if (c->evaluate(facts)) return true;
      return false;
    case Kind::negation:
      return !children.front()->evaluate(facts);
    case Kind::anchor:
      return facts.leaf != nullptr && facts.anchored;
    case Kind::identifier:
      return facts.leaf != nullptr && facts.identifier == value;
    case Kind::fieldExists:
      return facts.leaf != nullptr && leafHasExtension(facts.leaf, oid);
    case Kind::subjectEquals:
      return facts.leaf != nullptr && leafSubjectHas(facts.leaf, nid, value);
  }
  return false;
}

// For a signer that is not anchored, identifier "a" and anchor apple generic is no, since one
// failed part decides it; with "or" instead, it is unknown.
Truth Requirement::Node::evaluateWithoutIdentifier(const SigningFacts& facts) const noexcept {
  switch (kind) {
    case Kind::allOf: {
      Truth result = Truth::yes;
      for (const auto& c : children) {
        const Truth t = c->evaluateWithoutIdentifier(facts);
        if (t == Truth::no) return Truth::no;
        // Does not return yet, because a later child may still be a definite no.
        if (t == Truth::unknown) result = Truth::unknown;
      }
      return result;
    }
    case Kind::anyOf: {
      Truth result = Truth::no;
      for (const auto& c : children) {
        const Truth t = c->evaluateWithoutIdentifier(facts);
        if (t == Truth::yes) return Truth::yes;
        if (t == Truth::unknown) result = Truth::unknown;
      }
      return result;
    }
    case Kind::negation: {
      const Truth t = children.front()->evaluateWithoutIdentifier(facts);
      // The opposite of unknown is still unknown; mapping it to no would rule out signers that a
      // negated identifier allows.
      if (t == Truth::unknown) return t;
      return t == Truth::yes ? Truth::no : Truth::yes;
    }
    case Kind::identifier:
      // Without a leaf the identifier term fails whatever the identifier is, as in evaluate, so
      // the answer is already definite.
      return facts.leaf == nullptr ? Truth::no : Truth::unknown;
    case Kind::anchor:
    case Kind::fieldExists:
    case Kind::subjectEquals:
      // These terms do not read facts.identifier, so the plain evaluation is final.
      return evaluate(facts) ? Truth::yes : Truth::no;
  }
  return Truth::no;
}

Requirement Requirement::parse(std::string_view text) { return Requirement(Parser(tokenize(text)).parseAll()); }

bool Requirement::isSatisfiedBy(const SigningFacts& facts) const noexcept { return root_->evaluate(facts); }

// Unknown counts as possible; only a definite no rules the signer out.
bool Requirement::couldBeSatisfiedBySigner(const SigningFacts& facts) const noexcept {
  return root_->evaluateWithoutIdentifier(facts) != Truth::no;
}

}  // namespace zelkakiv::codesign
