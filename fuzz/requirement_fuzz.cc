// The requirement parser. Whatever the text, it parses or raises
// RequirementSyntaxError, and a parsed requirement evaluates without
// throwing; a requirement that holds for the signer alone could hold.
#include <cstdint>
#include <cstdlib>

#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/requirement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkakiv::codesign;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const Requirement requirement = Requirement::parse(text);
    for (const bool anchored : {false, true}) {
      SigningFacts facts;
      facts.identifier = "com.zelkaaudio.kiv";
      facts.anchored = anchored;
      const bool holds = requirement.isSatisfiedBy(facts);
      if (holds && !requirement.couldBeSatisfiedBySigner(facts)) std::abort();
    }
  } catch (const RequirementSyntaxError&) {
  }
  return 0;
}
