#!/usr/bin/env bash
# A throw-away code-signing CA and signer for test releases, in the folder
# DIR: ca.pem, signer.pem, signer.pfx (PKCS#12 with the signer's key and
# the CA's certificate) and password; no key is left outside the PKCS#12
# file. Nothing of it is ever shipped.
# Usage: bash scripts/test-signer.sh DIR [SUBJECT]
set -euo pipefail
dir="$1"
subject="${2:-/CN=Kavrel Test Signer/O=Kavrel}"
mkdir -p "$dir"
cd "$dir"
umask 077
openssl rand -hex 16 | tr -d '\n' >password
openssl req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem -days 3650 -sha256 \
  -subj "/CN=Kavrel Test Signing CA (throw-away)/O=Kavrel" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:3072 -nodes -keyout signer.key -out signer.csr -subj "$subject" 2>/dev/null
printf 'basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 3650 -sha256 \
  -extfile signer.ext 2>/dev/null
openssl pkcs12 -export -out signer.pfx -inkey signer.key -in signer.pem -certfile ca.pem -passout "file:password"
rm -f ca.key signer.key signer.csr signer.ext ca.srl
chmod 644 ca.pem signer.pem
