#!/bin/sh
# Made once; the outputs are committed. Needs the openssl command line and python3.
# Three 2048-bit identities (e = 65537) for the call tests and golden messages:
#   caller_key.txt, callee_key.txt, stranger_key.txt  n e d p q dp dq qinv, hex, one a line
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for who in caller callee stranger; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/$who.pem" 2>/dev/null
  openssl rsa -in "$tmp/$who.pem" -noout -text 2>/dev/null | python3 -c '
import re, sys
text = sys.stdin.read()
def field(name):
    m = re.search(name + r":\s*((?:\s*[0-9a-f]{2}:?)+)", text)
    return m.group(1).replace(":", "").replace(" ", "").replace("\n", "").lstrip("0") or "0"
e = int(re.search(r"publicExponent: (\d+)", text).group(1))
print("\n".join([field("modulus"), format(e, "x"), field("privateExponent"), field("prime1"),
                 field("prime2"), field("exponent1"), field("exponent2"), field("coefficient")]))
' > "${who}_key.txt"
done
