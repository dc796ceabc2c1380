// Input-path rules and the descriptor-relative primitives used inside plug-in
// folders and staging directories. Names are single components (no "/", never
// empty, "." or ".."); descriptors passed in are borrowed and never closed.
// Refusals raise HelperFailure::rejected; exists never throws.
#pragma once

#include <functional>
#include <string>

#include "helper/security/input_access.h"

namespace zelkakiv::OperationSecurity {

// Resolved path of an existing input under "/private/tmp/" or "/private/var/folders/",
// resolved with the input's reader's rights: a link the reader may not follow,
// or a path it may not look into, is "input does not exist or contains a
// cyclic link" whatever lies behind it.
std::string source(const std::string& path, const InputAccess& input = {});

// Fully resolved path of an existing entry.
std::string canonicalExisting(const std::string& path);

// Creates a fresh 0700 directory from the template, every trailing X replaced
// by a random letter or digit; the created path.
std::string makePrivateDirectory(const std::string& pathTemplate);

// True when `name` exists in `directory`; a link counts as itself. Never throws.
[[nodiscard]] bool exists(const std::string& name, int directory) noexcept;

// One exclusive rename; never replaces an existing entry.
void move(const std::string& name, int fromDirectory, int toDirectory, const std::string& as);

// Removes `name` and, for a real directory, everything below it, without
// following links. Descriptor use stays bounded however deep the tree is.
// `beforeListing`, when given, gets each directory's descriptor before its
// entries are listed (to lock it against additions); what it throws ends the
// removal.
void removeTree(const std::string& name, int directory, const std::function<void(int)>& beforeListing = {});

}  // namespace zelkakiv::OperationSecurity
