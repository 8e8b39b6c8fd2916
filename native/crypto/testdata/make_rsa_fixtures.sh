#!/bin/sh
# Made once; the outputs are committed. Needs the openssl command line and python3.
#   rsa2048_key.txt          a 2048-bit key (e = 65537): n e d p q dp dq qinv, hex, one a line
#   rsa2048_pub_openssl.der  its public key as `openssl rsa -pubout -outform DER` writes it
#   rsa4096_key.txt          a 4096-bit key, the largest the operations take, same layout
#   rsa2050_key.txt          a 2050-bit key: a size no back end generates, same layout
#   rsa4098_key.txt          a 4098-bit key: one bit past what signing takes, same layout
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
to_hex_lines() {
  openssl rsa -in "$1" -noout -text 2>/dev/null | python3 -c '
import re, sys
text = sys.stdin.read()
def field(name):
    m = re.search(name + r":\s*((?:\s*[0-9a-f]{2}:?)+)", text)
    return m.group(1).replace(":", "").replace(" ", "").replace("\n", "").lstrip("0") or "0"
e = int(re.search(r"publicExponent: (\d+)", text).group(1))
vals = [field("modulus"), format(e, "x"), field("privateExponent"), field("prime1"),
        field("prime2"), field("exponent1"), field("exponent2"), field("coefficient")]
print("\n".join(vals))
'
}
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/key.pem" 2>/dev/null
openssl rsa -in "$tmp/key.pem" -pubout -outform DER -out rsa2048_pub_openssl.der 2>/dev/null
to_hex_lines "$tmp/key.pem" > rsa2048_key.txt
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$tmp/key4096.pem" 2>/dev/null
to_hex_lines "$tmp/key4096.pem" > rsa4096_key.txt
for bits in 2050 4098; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out "$tmp/key$bits.pem" 2>/dev/null
  to_hex_lines "$tmp/key$bits.pem" > rsa${bits}_key.txt
done
