#!/usr/bin/env bash
# Runs inside zelkakiv-sandbox (root, fresh root file system). $1 = build tree.
set -euo pipefail
echo "demo: not yet wired"
