#!/usr/bin/env bash
# Generates the development PKI into the build tree (never into the sources):
#   root             the trust anchor compiled into a development build
#   maker-app        the maker's Developer ID Application identity (OU = team)
#   maker-installer  the maker's Developer ID Installer identity
#   other-team       a Developer ID Application identity of another team
#   no-extension     the maker's team without the Developer ID Application marker
#   self-signed      a self-signed identity that claims to be the maker
#   untrusted        a Developer ID Application identity under a second, untrusted root
# Usage: make-dev-pki.sh OUTDIR TEAM
set -euo pipefail
out=$1
team=$2
other=ZKOTHER001
[[ "$team" =~ ^[A-Z0-9]{10}$ ]] || { echo "bad team identifier: $team" >&2; exit 1; }

# The PKI is reused only when it was made for this team by this very script;
# a changed script (new identities, new extensions) makes a fresh one.
stamp="$team $(sha256sum < "${BASH_SOURCE[0]}" | cut -d' ' -f1)"
if [[ -f "$out/complete" && "$(cat "$out/complete")" == "$stamp" ]]; then exit 0; fi
rm -rf "$out"
mkdir -p "$out"
chmod 0755 "$out"
cd "$out"
umask 077

# A code-signing leaf's section: issued under a CA, whose key it names, or
# self-signed; with a marker extension when one is given.
signing_section() {  # section issued|self [marker-oid]
  printf '[%s]\nbasicConstraints = critical,CA:false\nkeyUsage = critical,digitalSignature\n' "$1"
  printf 'extendedKeyUsage = codeSigning\nsubjectKeyIdentifier = hash\n'
  if [[ $2 == issued ]]; then echo "authorityKeyIdentifier = keyid"; fi
  if [[ -n ${3:-} ]]; then echo "$3 = ASN1:NULL"; fi
}

{
  printf '[ca]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n'
  printf 'subjectKeyIdentifier = hash\n'
  signing_section app issued 1.2.840.113635.100.6.1.13
  signing_section installer issued 1.2.840.113635.100.6.1.14
  signing_section plain issued
  signing_section selfsigned self 1.2.840.113635.100.6.1.13
} > ext.cnf

key() { openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }

self_signed() {  # name subject section
  key "$1"
  openssl req -new -x509 -key "$1.key" -subj "$2" -days 3650 -sha256 \
    -config ext.cnf -extensions "$3" -out "$1.pem"
}

leaf() {  # name subject section issuer
  key "$1"
  openssl req -new -key "$1.key" -subj "$2" -config ext.cnf -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -set_serial "0x$(openssl rand -hex 12)" \
    -days 3650 -sha256 -extfile ext.cnf -extensions "$3" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr"
}

self_signed root "/CN=Zel Ka Audio Development Root CA/O=Zel Ka Audio" ca
self_signed untrusted-root "/CN=Untrusted Root CA/O=Somebody Else" ca
leaf maker-app "/CN=Developer ID Application: Zel Ka Audio ($team)/OU=$team/O=Zel Ka Audio" app root
leaf maker-installer "/CN=Developer ID Installer: Zel Ka Audio ($team)/OU=$team/O=Zel Ka Audio" installer root
leaf other-team "/CN=Developer ID Application: Other Maker ($other)/OU=$other/O=Other Maker" app root
leaf no-extension "/CN=Zel Ka Audio Development ($team)/OU=$team/O=Zel Ka Audio" plain root
leaf untrusted "/CN=Developer ID Application: Zel Ka Audio ($team)/OU=$team/O=Zel Ka Audio" app untrusted-root
self_signed self-signed "/CN=Developer ID Application: Zel Ka Audio ($team)/OU=$team/O=Zel Ka Audio" selfsigned

chmod 0644 ./*.pem
rm -f ext.cnf
echo "$stamp" > complete
