// Verdict: a judge's answer, true or false, and when false which check failed
// and why in words, so that the refusal's log entry can name them
// (ZELKAKIV_CHECK, ZELKAKIV_REASON). Building a false one only allocates.
#pragma once

#include <string>
#include <utility>

namespace zelkakiv {

class [[nodiscard]] Verdict {
 public:
  static Verdict pass() { return Verdict({}, {}); }
  static Verdict fail(std::string check, std::string reason) { return Verdict(std::move(check), std::move(reason)); }

  explicit operator bool() const noexcept { return check_.empty(); }
  const std::string& check() const noexcept { return check_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  Verdict(std::string check, std::string reason) : check_(std::move(check)), reason_(std::move(reason)) {}
  std::string check_;  // empty: passed
  std::string reason_;
};

}  // namespace zelkakiv
