#!/bin/sh
# The HTTPS tests' certificates, made once per build folder: a test authority (test-ca.der, which the
# tests add to the wine prefix's root store), servers for "localhost" and "elsewhere.invalid" issued by it,
# and a server for "localhost" issued by an authority nobody trusts.
set -e
folder=$1
[ -f "$folder/untrusted.pem" ] && exit 0
mkdir -p "$folder.new"
cd "$folder.new"
authority() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
server() {  # name, DNS name, authority
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" -days 3650 \
    -extfile "$1.ext" 2>/dev/null
}
authority test-ca "Tessel Test Root CA"
authority other-ca "Tessel Untrusted Test CA"
server localhost localhost test-ca
server elsewhere elsewhere.invalid test-ca
server untrusted localhost other-ca
openssl x509 -in test-ca.pem -outform DER -out test-ca.der
cd ..
rm -rf "$folder"
mv "$folder.new" "$folder"
