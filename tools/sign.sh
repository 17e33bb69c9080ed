#!/usr/bin/env bash
# Signs a release's SHA256SUMS with minisign, and checks the signature with the public
# key as a user will:
#   tools/sign.sh DIST SECRET_KEY PUBLIC_KEY
# DIST gets SHA256SUMS.minisig. The signature covers SHA256SUMS, which covers every other
# file. Its trusted comment names the release but carries no time, so that a release
# signed again with the same key gets the same signature (Ed25519 has no randomness).
# minisign asks for the secret key's password, if it has one, on the terminal.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: tools/sign.sh DIST SECRET_KEY PUBLIC_KEY" >&2; exit 2; }
dist=$1 secret=$2 public=$3
[ -f "$dist/SHA256SUMS" ] || { echo "tools/sign.sh: no $dist/SHA256SUMS" >&2; exit 2; }
release=$(cd "$dist" && ls zentrava-*.buildinfo 2>/dev/null | sed 's/\.buildinfo$//')
rm -f "$dist/SHA256SUMS.minisig"
minisign -S -s "$secret" -m "$dist/SHA256SUMS" -x "$dist/SHA256SUMS.minisig" \
    -c "signature of the SHA256SUMS of ${release:-zentrava}" -t "${release:-zentrava}: SHA256SUMS"
minisign -V -q -p "$public" -m "$dist/SHA256SUMS" -x "$dist/SHA256SUMS.minisig" || {
    rm -f "$dist/SHA256SUMS.minisig"
    echo "tools/sign.sh: the signature does not verify with $public: not the secret key's public half?" >&2
    exit 1
}
