#!/bin/sh
# Makes a throwaway certificate authority and server certificates for the TLS tests.
#
#   make_ca.sh OUTDIR
#
# OUTDIR/ca.pem                       the CA to trust (SSL_CERT_FILE=OUTDIR/ca.pem)
# OUTDIR/server.pem, server.key       localhost, 127.0.0.1 and ::1, signed by the CA
# OUTDIR/expired.pem, expired.key     localhost and 127.0.0.1, signed by the CA, expired
# OUTDIR/wrong-host.pem, .key         other.example only, signed by the CA
# OUTDIR/untrusted.pem, .key          localhost and 127.0.0.1, signed by a CA nobody trusts
# OUTDIR/client.pem, client.key       a client certificate signed by the CA
# OUTDIR/weak-rsa.pem, weak-rsa.key   localhost and 127.0.0.1, signed by the CA, with a
#                                     1024-bit RSA key (below OpenSSL's security level 2)
#
# EC P-256 keys elsewhere, so the whole set takes well under a second.
set -eu

out=${1:?usage: make_ca.sh OUTDIR}
mkdir -p "$out"
work="$out/.work"
mkdir -p "$work"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
KEY=key

# make_ca NAME SUBJECT: a self-signed CA in $work/NAME.pem with key $work/NAME.key
make_ca() {
  key "$work/$1.key"
  openssl req -x509 -new -key "$work/$1.key" -sha256 -days 3650 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$work/$1.pem"
}

# sign CA NAME SUBJECT SAN [x509 options...]: $out/NAME.pem and $out/NAME.key
sign() {
  ca=$1 name=$2 subject=$3 san=$4
  shift 4
  $KEY "$out/$name.key"
  openssl req -new -key "$out/$name.key" -subj "$subject" -out "$work/$name.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth,clientAuth\n' \
    "$san" >"$work/$name.ext"
  openssl x509 -req -in "$work/$name.csr" -CA "$work/$ca.pem" -CAkey "$work/$ca.key" \
    -CAcreateserial -sha256 -extfile "$work/$name.ext" -out "$out/$name.pem" "$@" 2>/dev/null
}

make_ca ca "/CN=kartozweb test CA"
make_ca other-ca "/CN=kartozweb untrusted test CA"
cp "$work/ca.pem" "$out/ca.pem"

sign ca server "/CN=localhost" "DNS:localhost,IP:127.0.0.1,IP:::1" -days 3650
sign ca wrong-host "/CN=other.example" "DNS:other.example" -days 3650
sign ca client "/CN=kartozweb test client" "DNS:client.example" -days 3650
sign other-ca untrusted "/CN=localhost" "DNS:localhost,IP:127.0.0.1" -days 3650

weak_rsa_key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$1" 2>/dev/null; }
KEY=weak_rsa_key sign ca weak-rsa "/CN=localhost" "DNS:localhost,IP:127.0.0.1" -days 3650

# An expired certificate needs dates in the past, which only "openssl ca" sets.
key "$out/expired.key"
openssl req -new -key "$out/expired.key" -subj "/CN=localhost" -out "$work/expired.csr"
: >"$work/index.txt"
cat >"$work/ca.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $work/index.txt
new_certs_dir = $work
certificate = $work/ca.pem
private_key = $work/ca.key
rand_serial = yes
default_md = sha256
policy = anything
copy_extensions = none
x509_extensions = server_ext
[anything]
commonName = supplied
[server_ext]
subjectAltName = DNS:localhost,IP:127.0.0.1
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
CNF
openssl ca -batch -notext -config "$work/ca.cnf" -in "$work/expired.csr" -out "$out/expired.pem" \
  -startdate 20200101000000Z -enddate 20200102000000Z 2>/dev/null
