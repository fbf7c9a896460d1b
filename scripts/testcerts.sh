#!/usr/bin/env bash
# Makes a throw-away certificate authority and certificates for tests and
# benchmarks in DIR (created if missing). Nothing here is ever committed.
# Usage: scripts/testcerts.sh DIR
#   ca.pem                  the test authority (trust it with SetCAFile, curl --cacert)
#   server.pem server.key   "localhost", 127.0.0.1 and ::1, signed by it
#   server2.pem server2.key the same names, a second certificate (for reloads)
#   expired.pem expired.key the same names, valid only in January 2020
#   wronghost.pem wronghost.key  "wrong.example" only
#   unknown.pem unknown.key "localhost", signed by an authority nobody trusts
set -euo pipefail
dir=${1:?usage: testcerts.sh DIR}
mkdir -p "$dir"
cd "$dir"
names="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

authority() {  # NAME: a self-signed authority NAME.pem / NAME.key
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 3650 -subj "/CN=natbridge $1" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

leaf() {  # NAME CN SAN AUTHORITY [START END]: NAME.pem / NAME.key signed by AUTHORITY
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" -addext "$3" 2>/dev/null
  if [ $# -ge 6 ]; then
    rm -f index.txt && touch index.txt && echo 1000 > serial
    cat > ca.cnf <<EOF
[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
EOF
    openssl ca -batch -notext -config ca.cnf -cert "$4.pem" -keyfile "$4.key" -in "$1.csr" -out "$1.pem" \
      -startdate "$5" -enddate "$6" 2>/dev/null
  else
    openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -out "$1.pem" -days 825 \
      -copy_extensions copy 2>/dev/null
  fi
  rm -f "$1.csr"
}

authority ca
authority stranger
leaf server localhost "$names" ca
leaf server2 localhost "$names" ca
leaf wronghost wrong.example "subjectAltName=DNS:wrong.example" ca
leaf unknown localhost "$names" stranger
leaf expired localhost "$names" ca 20200101000000Z 20200201000000Z
rm -f stranger.key index.txt* serial* ca.cnf ./*.srl 1000.pem 2>/dev/null || true
chmod 600 ./*.key
