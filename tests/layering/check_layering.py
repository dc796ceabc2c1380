#!/usr/bin/env python3
"""Fails on an #include that runs against the layering of docs/architecture.md.

The document's ```layering block names, for each area (a directory of the
tree), the areas its files may include; "*" allows anything, and
"platform/codesign:interface" allows only the code-signing layer's interface.
Every C++ source below the tree is read; a quoted include is resolved against
the tree's root and judged by the areas of both files (the longest matching
prefix). An include that names no file of the tree, or a file in no area, is
reported too, so the table cannot silently fall behind the tree.

Inside an area split into several libraries, the ```libraries block names, for
each library, the libraries its files may include. A library's files are the
sources of its add_library() in the area's CMakeLists.txt and the headers of
the same names; HEADER_LIBRARY places the headers that have no source.

With BUILD_DIR, the link of zelkakiv-helper in BUILD_DIR/build.ninja is read
too: the helper only verifies code, so it must never link the signer.

Usage: check_layering.py SOURCE_DIR [BUILD_DIR]
"""
import pathlib
import re
import sys

# The part of platform/codesign that the other layers may use.
CODESIGN_INTERFACE = {
    "platform/codesign/static_code.h",
    "platform/codesign/code_signer.h",
    "platform/codesign/signing_identity.h",
    "platform/codesign/requirement.h",
    "platform/codesign/code_signature_error.h",
    "platform/codesign/build_identity.h",
    "platform/codesign/openssl_types.h",
}
# Headers with no source of their own, by the library they belong to.
HEADER_LIBRARY = {
    "platform/codesign/code_signature_error.h": "zk_codesign_format",
    "platform/codesign/signing_identity.h": "zk_codesign_format",
    "platform/codesign/static_code.h": "zk_codesign_verify",
    "helper/core/operation_context.h": "zk_operations",
    "helper/core/admitted_peer.h": "zk_authorization",
}
SPLIT_AREAS = ("platform/codesign", "helper/core")
SIGNER = "libzk_codesign_sign.a"
SOURCE_SUFFIXES = {".h", ".cc", ".in"}
SKIPPED_DIRECTORIES = {"build", "build-asan", ".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def read_rules(document):
    text = document.read_text(encoding="utf-8")
    match = re.search(r"```layering\n(.*?)```", text, re.DOTALL)
    if not match:
        sys.exit(f"{document}: no ```layering block")
    rules = {}
    for line in match.group(1).splitlines():
        words = line.split()
        if words:
            rules[words[0]] = set(words[1:])
    return rules


def read_library_rules(document):
    text = document.read_text(encoding="utf-8")
    match = re.search(r"```libraries\n(.*?)```", text, re.DOTALL)
    if not match:
        sys.exit(f"{document}: no ```libraries block")
    return {words[0]: set(words[1:]) for words in (line.split() for line in match.group(1).splitlines()) if words}


def library_members(root):
    """Maps each file of a split area to the library that builds it."""
    members = dict(HEADER_LIBRARY)
    for area in SPLIT_AREAS:
        cmake = (root / area / "CMakeLists.txt").read_text(encoding="utf-8")
        for name, body in re.findall(r"add_library\((\w+)\s+STATIC\s+([^)]*)\)", cmake):
            for source in body.split():
                if source.endswith(".cc"):
                    stem = source[:-3]
                    members[f"{area}/{stem}.cc"] = name
                    if (root / area / f"{stem}.h").is_file():
                        members.setdefault(f"{area}/{stem}.h", name)
    return members


def helper_link_faults(build):
    ninja = build / "build.ninja"
    if not ninja.is_file():
        return [f"{ninja}: no such file"]
    match = re.search(r"^build bin/zelkakiv-helper:.*?^  LINK_LIBRARIES = ([^\n]*)",
                      ninja.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL)
    if not match:
        return [f"{ninja}: no link of zelkakiv-helper"]
    if SIGNER in match.group(1):
        return [f"zelkakiv-helper links the signer ({SIGNER})"]
    return []


def area_of(path, rules):
    best = None
    for area in rules:
        if (path == area or path.startswith(area + "/")) and (best is None or len(area) > len(best)):
            best = area
    return best


def allowed(target, allowances, rules):
    if "*" in allowances:
        return True
    if target in CODESIGN_INTERFACE and "platform/codesign:interface" in allowances:
        return True
    return area_of(target, rules) in allowances


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    rules = read_rules(root / "docs" / "architecture.md")
    library_rules = read_library_rules(root / "docs" / "architecture.md")
    members = library_members(root)
    for member, library in sorted(members.items()):
        if library not in library_rules:
            sys.exit(f"{member}: library {library} is not in the ```libraries block")
    faults = []
    sources = [p for p in root.rglob("*")
               if p.is_file() and p.suffix in SOURCE_SUFFIXES
               and not SKIPPED_DIRECTORIES.intersection(p.relative_to(root).parts)
               and not p.relative_to(root).parts[0].startswith("build")]
    for source in sorted(sources):
        relative = source.relative_to(root).as_posix()
        area = area_of(relative, rules)
        for target in INCLUDE.findall(source.read_text(encoding="utf-8", errors="replace")):
            if area is None:
                faults.append(f"{relative}: in no area of docs/architecture.md")
                break
            if not (root / target).is_file():
                faults.append(f"{relative}: includes \"{target}\", which is no file of the tree "
                              "(write includes from the tree's root)")
            elif not allowed(target, rules[area], rules):
                faults.append(f"{relative}: {area} may not include \"{target}\"")
            elif relative in members and target in members and \
                    members[target] not in library_rules[members[relative]]:
                faults.append(f"{relative}: {members[relative]} may not include \"{target}\" "
                              f"of {members[target]}")
    if len(sys.argv) > 2:
        faults += helper_link_faults(pathlib.Path(sys.argv[2]).resolve())
    for fault in faults:
        print(fault)
    print(f"{len(sources)} files read, {len(faults)} includes against the layering")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
