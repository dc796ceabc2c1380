// Path text: a path split into its components, its last component and its
// parent, joining a name to a directory, the single-name check, and the guards
// that keep a string from reaching the kernel as a different name than the one
// checked (an embedded NUL cuts a C path short; a path of PATH_MAX bytes or more
// is refused by the kernel part-way). Pure string work: nothing here touches the
// file system, and nothing throws but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelkakiv {

// The non-empty pieces between slashes: "//Library///Audio" -> {"Library",
// "Audio"}. "." and ".." are kept as they are; they are names like any other
// to a descriptor walk, which never resolves them by text.
std::vector<std::string> pathComponents(std::string_view path);

// Every piece between slashes, empty ones included: "a//b/" -> {"a", "", "b", ""}.
// For checks that must refuse doubled or trailing slashes.
std::vector<std::string_view> pathPieces(std::string_view path);

// The last non-empty component: "/a/b/" -> "b", "a" -> "a", "/" -> "".
std::string lastPathComponent(std::string_view path);

// The path without its last component, trailing slashes ignored, none on the
// result except for "/" itself: "/a/b/" -> "/a", "/a" -> "/", "a" -> "".
std::string parentPath(std::string_view path);

// `name` inside `directory`: "/" + name for "/", directory + "/" + name otherwise.
std::string joinPath(std::string_view directory, std::string_view name);

// One component that keeps a descriptor-relative call inside the directory it
// is given: not empty, at most NAME_MAX bytes, not "." or "..", no "/" and no
// NUL. "a/b" would walk (and follow links) below the directory, "." and ".."
// would name the directory itself or its parent.
bool isSingleName(std::string_view name) noexcept;

// Single names joined by single slashes: relative, no empty, "." or ".."
// component, so it can only ever lead downwards from where it starts. Its
// length is the caller's to bound.
bool isPlainRelativePath(std::string_view path) noexcept;

// Reaches the kernel exactly as written: shorter than PATH_MAX and free of NUL.
bool fitsKernelPath(std::string_view path) noexcept;

}  // namespace zelkakiv
