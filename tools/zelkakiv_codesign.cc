// zelkakiv-codesign: signs, verifies and displays the signatures of bundles
// and executables for the maker's build and for test fixtures.
//
//   zelkakiv-codesign sign --key KEY.pem --cert CHAIN.pem [--identifier ID] PATH
//   zelkakiv-codesign verify [--requirement TEXT] PATH
//   zelkakiv-codesign display PATH
//
// Exit status: 0 success, 1 the signature is missing, invalid or does not
// satisfy the requirement (or signing failed), 2 usage error.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/code_signer.h"
#include "platform/codesign/static_code.h"

namespace {

using namespace zelkakiv::codesign;

constexpr int kFailure = 1;
constexpr int kUsage = 2;

// Returns the exit status, so callers can print the text and leave in one statement.
int usage() {
  std::cerr << "usage: zelkakiv-codesign sign --key KEY.pem --cert CHAIN.pem [--identifier ID] PATH\n"
               "       zelkakiv-codesign verify [--requirement TEXT] PATH\n"
               "       zelkakiv-codesign display PATH\n";
  return kUsage;
}

struct Arguments {
  std::optional<std::string> key, cert, identifier, requirement;
  std::vector<std::string> paths;
};

// Options take their value from the next argument; "--" ends the options.
std::optional<Arguments> parse(const std::vector<std::string>& args, const std::vector<std::string>& allowed) {
  Arguments out;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the first "--" is dropped; whatever follows is a path, so "verify -- --odd" checks a
    // file named "--odd".
    if (options && a == "--") {
      options = false;
    } else if (options && a.rfind("--", 0) == 0) {
      bool known = false;
      for (const std::string& name : allowed) known = known || a == name;
      // Names must match in full, so "--key=K" is refused, as is an option that comes last without
      // a value.
      if (!known || i + 1 == args.size()) return std::nullopt;
      // The value is taken even if it looks like an option: "--key --cert X" sets key to "--cert"
      // and leaves X as the path. The reference a still names the option after i moves on. A
      // repeated option keeps its last value.
      const std::string& value = args[++i];
      if (a == "--key") out.key = value;
      if (a == "--cert") out.cert = value;
      if (a == "--identifier") out.identifier = value;
      if (a == "--requirement") out.requirement = value;
    } else {
      out.paths.push_back(a);
    }
  }
  // Exactly one path is required, and the commands as well as main's error message rely on this
  // when they call paths.front().
  if (out.paths.size() != 1) return std::nullopt;
  return out;
}

int sign(const Arguments& args) {
  // parse only checks that options are known, so the required ones are checked here.
  if (!args.key || !args.cert) return usage();
  const SigningIdentity identity = SigningIdentity::load(*args.key, *args.cert);
  signCode(args.paths.front(), identity, args.identifier.value_or(""));
  std::cout << args.paths.front() << ": signed\n";
  return 0;
}

int verify(const Arguments& args) {
  std::optional<Requirement> requirement;
  if (args.requirement) {
    try {
      // Caught here and not in main, because a malformed requirement is a usage error with status
      // 2, while main would report 1. Parsing comes before the code is opened, so the mistake is
      // reported even for a path that does not exist.
      requirement = Requirement::parse(*args.requirement);
    } catch (const RequirementSyntaxError& e) {
      std::cerr << "zelkakiv-codesign: bad requirement: " << e.what() << "\n";
      return kUsage;
    }
  }
  const auto code = openStaticCode(args.paths.front());
  // Failure is signalled by an exception, which main turns into status 1; the messages below are
  // printed only once this call has returned.
  code->checkValidity(kCheckAllArchitectures | kCheckNestedCode | kStrictValidate,
                      requirement ? &*requirement : nullptr);
  std::cout << args.paths.front() << ": valid on disk\n";
  if (requirement) std::cout << args.paths.front() << ": satisfies its requirement\n";
  return 0;
}

// Does not call checkValidity, so status 0 means that the signing information could be read;
// checking it is left to verify.
int display(const Arguments& args) {
  const SigningInformation info = openStaticCode(args.paths.front())->signingInformation();
  std::cout << "Path=" << args.paths.front() << "\n"
            << "Format=" << (info.bundle ? "bundle" : "executable") << "\n"
            << "Identifier=" << info.identifier << "\n"
            << "TeamIdentifier=" << (info.teamIdentifier.empty() ? "not set" : info.teamIdentifier) << "\n"
            << "Authority=" << info.signer << "\n";
  // Comes last because the XML spans many lines, after the single-line fields.
  if (!info.infoPlistXml.empty()) std::cout << "Info.plist=\n" << info.infoPlistXml;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  std::optional<Arguments> args;
  // Each command passes only its own options, so "verify --key K PATH" ends in the usage text.
  if (command == "sign") args = parse(rest, {"--key", "--cert", "--identifier"});
  if (command == "verify") args = parse(rest, {"--requirement"});
  if (command == "display") args = parse(rest, {});
  // Also catches an unknown command, for which args was never set; the last return below can
  // therefore assume display.
  if (!args) return usage();
  try {
    if (command == "sign") return sign(*args);
    if (command == "verify") return verify(*args);
    return display(*args);
  } catch (const std::exception& e) {
    // args is declared outside the try block so that the message can name the path.
    std::cerr << "zelkakiv-codesign: " << args->paths.front() << ": " << e.what() << "\n";
    return kFailure;
  }
}
