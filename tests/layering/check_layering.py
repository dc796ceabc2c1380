#!/usr/bin/env python3
"""Fails on an #include that runs against the layering of docs/architecture.md.

The document's ```layering block names, for each area (a directory of the
tree), the areas its files may include; "*" allows anything, and
"platform/codesign:interface" allows only the code-signing layer's interface.
Every C++ source below the tree is read; a quoted include is resolved against
the tree's root and judged by the areas of both files (the longest matching
prefix). An include that names no file of the tree, or a file in no area, is
reported too, so the table cannot silently fall behind the tree.

Usage: check_layering.py SOURCE_DIR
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
    for fault in faults:
        print(fault)
    print(f"{len(sources)} files read, {len(faults)} includes against the layering")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
