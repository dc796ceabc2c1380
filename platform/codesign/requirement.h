// Code requirements: the subset of the platform's requirement language that
// this system uses, parsed into a tree and evaluated against the facts of a
// verified signature.
//
//   expr    := and ("or" and)*
//   and     := unary ("and" unary)*
//   unary   := "!" unary | "(" expr ")" | term
//   term    := "anchor" "apple" "generic"           chains to a trust anchor of this build
//            | "identifier" ["="] STRING            the signing identifier
//            | "certificate" "leaf" "[" KEY "]" "exists"
//            | "certificate" "leaf" "[" KEY "]" "=" STRING
//   KEY     := "field." OID | "subject." ("OU" | "CN" | "O" | "C")
//
// Requirement::parse raises RequirementSyntaxError; evaluation never throws.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace zelkakiv::codesign {

// What a verified signature establishes.
struct SigningFacts {
  std::string identifier;
  const X509* leaf = nullptr;  // the signing certificate; null when unsigned
  bool anchored = false;       // leaf's chain ends at a trust anchor of this build
};

class Requirement {
 public:
  static Requirement parse(std::string_view text);

  bool isSatisfiedBy(const SigningFacts& facts) const noexcept;

  // Judges the signer alone, before anything of the signed content is read:
  // the identifier is taken as not yet known. False when no identifier at all
  // could make the requirement hold; true when some might (or when it holds
  // whatever the identifier is). facts.identifier is ignored.
  bool couldBeSatisfiedBySigner(const SigningFacts& facts) const noexcept;

  struct Node;

 private:
  explicit Requirement(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

}  // namespace zelkakiv::codesign
