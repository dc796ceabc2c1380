/*
 * Checks the requirement language in three respects: what a parsed text says about an identifier,
 * leaf certificate and anchored flag, what can be decided from the signer before the identifier is
 * known, and which texts the parser refuses. The evaluation tests parse each text once and judge
 * it against certificates loaded from the signing fixtures, mostly the maker's and another team's
 * side by side. A text that should be valid but fails to parse throws and so fails its test. The
 * parsing test needs no certificates.
 */
#include "platform/codesign/requirement.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>

#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/openssl_types.h"
#include "tests/support/signing_fixtures.h"

namespace zelkakiv::codesign {
namespace {

using test::PkiIdentity;

// Throws instead of returning null, because a null leaf has a meaning of its own in these tests:
// code without a signer. A fixture that failed to load would otherwise pass for that.
X509Ptr loadCertificate(PkiIdentity identity) {
  BioPtr in(BIO_new_file(test::certificatePath(identity).c_str(), "r"));
  // A file that did not open skips the PEM read, so the one check below covers both a missing file
  // and an unreadable certificate.
  X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) throw std::runtime_error("cannot load " + test::certificatePath(identity));
  return cert;
}

// Leaves the identifier out, so the result depends on the signer and the anchored flag alone.
std::string makerRequirement() {
  return "anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and "
         "certificate leaf[subject.OU] = \"" +
         test::teamIdentifier() + "\"";
}

// One text with the answer expected for each of two signers; the differing answers show that a
// clause really reads the leaf and does not just hold for anchored code.
struct EvaluationCase {
  std::string text;
  bool makerSatisfies;      // maker's application certificate, anchored, identifier com.zelkaaudio.kiv
  bool otherTeamSatisfies;  // another team's certificate, anchored, same identifier
};

TEST(RequirementEvaluation, ValidTextsJudgeTheLeafCertificate) {
  const std::string team = test::teamIdentifier();
  // False in both columns still means the text parsed: the escaped quote and backslash are legal
  // and merely name another identifier. For precedence, "! identifier ... or anchor apple generic"
  // is (not true) or true, which holds; were "!" to cover the whole "or", it would be false.
  const std::vector<EvaluationCase> cases = {
      {makerRequirement(), true, false},
      {"anchor apple generic", true, true},
      {"identifier \"com.zelkaaudio.kiv\"", true, true},
      {"identifier = \"com.zelkaaudio.kiv\"", true, true},
      {"identifier \"com.zelkaaudio.kiv.helper.client\"", false, false},
      {"anchor apple generic and identifier \"com.zelkaaudio.kiv\" and certificate "
       "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
           team + "\"",
       true, false},
      {"certificate leaf[field.1.2.840.113635.100.6.1.14] exists", false, false},
      {"certificate leaf[subject.OU] = \"ZKOTHER001\"", false, true},
      {"certificate leaf[subject.CN] = \"Developer ID Application: Zel Ka Audio (" + team + ")\"", true, false},
      {"certificate leaf[subject.O] = \"Zel Ka Audio\"", true, false},
      {"!certificate leaf[subject.OU] = \"" + team + "\"", false, true},
      // "and" binds tighter than "or"; "!" tighter than both.
      {"identifier \"x\" or identifier \"com.zelkaaudio.kiv\" and certificate leaf[subject.OU] = \"" + team + "\"",
       true, false},
      {"(identifier \"x\" or identifier \"com.zelkaaudio.kiv\") and !identifier \"x\"", true, true},
      {"! identifier \"com.zelkaaudio.kiv\" or anchor apple generic", true, true},
      {"((((anchor apple generic))))", true, true},
      {"identifier \"quote\\\"and\\\\backslash\"", false, false},
  };
  // The smart pointers own the certificates for the whole loop; the evaluations below only borrow
  // them through get().
  const X509Ptr maker = loadCertificate(PkiIdentity::maker);
  const X509Ptr other = loadCertificate(PkiIdentity::otherTeam);
  for (const EvaluationCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Requirement requirement = Requirement::parse(c.text);
    EXPECT_EQ(requirement.isSatisfiedBy({"com.zelkaaudio.kiv", maker.get(), true}), c.makerSatisfies);
    EXPECT_EQ(requirement.isSatisfiedBy({"com.zelkaaudio.kiv", other.get(), true}), c.otherTeamSatisfies);
  }
}

TEST(RequirementEvaluation, NothingButNegationHoldsForUnsignedOrUnanchoredCode) {
  const X509Ptr maker = loadCertificate(PkiIdentity::maker);
  const Requirement full = Requirement::parse(makerRequirement());
  EXPECT_FALSE(full.isSatisfiedBy({"com.zelkaaudio.kiv", maker.get(), false}));
  // The anchored flag cannot stand in for a missing leaf.
  EXPECT_FALSE(full.isSatisfiedBy({"com.zelkaaudio.kiv", nullptr, true}));
  // The identifier matches and the text never mentions a certificate, yet it does not hold without
  // a signer.
  EXPECT_FALSE(
      Requirement::parse("identifier \"com.zelkaaudio.kiv\"").isSatisfiedBy({"com.zelkaaudio.kiv", nullptr, false}));
  // The anchor clause is false for an unanchored signer, so its negation is true. A text built on
  // "!" can therefore accept code that no positive clause would.
  EXPECT_TRUE(Requirement::parse("!anchor apple generic").isSatisfiedBy({"", maker.get(), false}));
}

// Before the signed content is read, only the signer is known: a requirement
// is ruled out when no identifier could make it hold, and never otherwise.
TEST(RequirementEvaluation, TheSignerAloneRulesOutOnlyWhatNoIdentifierCouldSatisfy) {
  const std::string team = test::teamIdentifier();
  struct Case {
    std::string text;
    bool makerPossible;
    bool otherTeamPossible;
  };
  // An unknown identifier leaves both a clause and its negation possible, so only certificate
  // clauses can rule a signer out. In the last row the anchor clause already makes the "or" true
  // whatever the identifier, so its negation can never hold. In the row joining identifier "x" to
  // the team by "or", the other team stays possible because the identifier might still match.
  const std::vector<Case> cases = {
      {makerRequirement(), true, false},
      {"anchor apple generic and identifier \"com.zelkaaudio.kiv\" and certificate leaf[subject.OU] = \"" + team + "\"",
       true, false},
      {"identifier \"x\"", true, true},
      {"!identifier \"x\"", true, true},
      {"!identifier \"x\" and certificate leaf[subject.OU] = \"ZKOTHER001\"", false, true},
      {"identifier \"x\" or certificate leaf[subject.OU] = \"" + team + "\"", true, true},
      {"certificate leaf[field.1.2.840.113635.100.6.1.14] exists and identifier \"x\"", false, false},
      {"!(anchor apple generic or identifier \"x\")", false, false},
  };
  const X509Ptr maker = loadCertificate(PkiIdentity::maker);
  const X509Ptr other = loadCertificate(PkiIdentity::otherTeam);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Requirement requirement = Requirement::parse(c.text);
    // The empty identifier must be treated as unknown, not compared: as a literal value it would
    // make identifier "x" false, while the table expects it to remain possible.
    EXPECT_EQ(requirement.couldBeSatisfiedBySigner({"", maker.get(), true}), c.makerPossible);
    EXPECT_EQ(requirement.couldBeSatisfiedBySigner({"", other.get(), true}), c.otherTeamPossible);
  }
  EXPECT_FALSE(Requirement::parse(makerRequirement()).couldBeSatisfiedBySigner({"", maker.get(), false}));
  // The same text is possible for both anchored signers above; with no leaf and no anchor, no
  // identifier can rescue it.
  EXPECT_FALSE(Requirement::parse("identifier \"x\"").couldBeSatisfiedBySigner({"", nullptr, false}));
}

TEST(RequirementParsing, MalformedTextsAreRefused) {
  // Besides broken grammar, the rows pin down narrower rules: field clauses take only "exists" and
  // subject clauses only a quoted comparison, and an OID component may not have a leading zero.
  // The last three would be well formed if shorter or shallower, so they test the bounds on length
  // and on nesting, for parentheses and "!" alike; four nested parentheses are accepted in the
  // evaluation test.
  const std::vector<std::string> texts = {
      "",
      "   ",
      "anchor apple",
      "anchor google generic",
      "anchor apple generic and",
      "and anchor apple generic",
      "anchor apple generic or or identifier \"x\"",
      "(anchor apple generic",
      "anchor apple generic)",
      "!",
      "identifier",
      "identifier com.zelkaaudio.kiv",
      "identifier \"unterminated",
      "identifier \"bad \\n escape\"",
      "identifier \"a\" identifier \"b\"",
      "certificate leaf[field.1.2.x] exists",
      "certificate leaf[field.1] exists",
      "certificate leaf[field.1.02.3] exists",
      "certificate leaf[field.1.2.3]",
      "certificate leaf[field.1.2.3] = \"x\"",
      "certificate root[subject.OU] = \"x\"",
      "certificate leaf[subject.XX] = \"x\"",
      "certificate leaf[subject.OU] exists",
      "certificate leaf[subject.OU] = x",
      "certificate leaf subject.OU = \"x\"",
      "anchor apple generic; identifier \"x\"",
      "identifier \"a\x01\"",
      std::string(5000, ' ') + "anchor apple generic",
      std::string(200, '(') + "anchor apple generic" + std::string(200, ')'),
      std::string(200, '!') + "anchor apple generic",
  };
  for (const std::string& text : texts) {
    // Cut to 80 characters so that the 5000-space row does not flood a failure message.
    SCOPED_TRACE(text.substr(0, 80));
    // Only this exception type passes; any other one fails the row.
    EXPECT_THROW(Requirement::parse(text), RequirementSyntaxError);
  }
}

}  // namespace
}  // namespace zelkakiv::codesign
