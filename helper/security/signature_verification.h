// Signature checks on staged input. verifyBundle raises the single
// HelperFailure::rejected "bundle signature is invalid or is not from Zel Ka Audio";
// the two package judges only answer and never throw.
#pragma once

#include <cstdint>
#include <string>

namespace zelkakiv::OperationSecurity {

// The code-signing requirement every staged bundle must meet: a chain to a
// trust anchor, a Developer ID Application leaf, and the maker's team.
std::string bundleRequirement();

// The bundle `name` in `directory` (borrowed): the staged copy, opened relative
// to the staging directory's descriptor and never through a path, whose
// directories could be swapped meanwhile.
void verifyBundle(const std::string& name, int directory);

[[nodiscard]] bool packageSignatureIsApproved(std::int32_t exitCode, const std::string& output) noexcept;

[[nodiscard]] bool packageAssessmentIsApproved(std::int32_t exitCode, const std::string& output) noexcept;

}  // namespace zelkakiv::OperationSecurity
