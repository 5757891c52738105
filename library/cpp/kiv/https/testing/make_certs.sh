#!/bin/sh
# Makes the certificates of the HTTPS tests in the directory $1: a CA, leaves
# signed by it (one with an RSA key), a leaf of a CA nobody trusts, an expired leaf, a self-signed leaf, a client
# certificate and a password-protected copy of the client key (password "secret").
set -eu
cd "$1"

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }
newrsakey() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }

# leaf NAME CN SAN [EXTRA-EXTENSIONS [CA [KEY-MAKER]]]
leaf() {
    "${6:-newkey}" "$1"
    openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
    printf 'subjectAltName=%s\n%s' "$3" "${4:-}" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "${5:-ca}.pem" -CAkey "${5:-ca}.key" -CAcreateserial -days 3 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}

newkey ca
openssl req -x509 -new -key ca.key -subj "/CN=kiv test ca" -days 3 -out ca.pem
# A CA the client does not know.
newkey foreignca
openssl req -x509 -new -key foreignca.key -subj "/CN=kiv foreign ca" -days 3 -out foreignca.pem
leaf foreign localhost "DNS:localhost,IP:127.0.0.1" "" foreignca

leaf localhost localhost "DNS:localhost,IP:127.0.0.1,IP:::1"
# RSA key transport needs an RSA certificate.
leaf rsa localhost "DNS:localhost,IP:127.0.0.1" "" ca newrsakey
leaf other other.test "DNS:other.test"
leaf wildcard "*.b.test" "DNS:*.b.test"
# The common name matches 127.0.0.1, the subjectAltName names only another host.
leaf altonly 127.0.0.1 "DNS:elsewhere.test"
leaf client "kiv test client" "DNS:client.test" "extendedKeyUsage=clientAuth"
openssl pkey -in client.key -aes128 -passout pass:secret -out client-protected.key

# Expired: issued by the CA for dates long past.
newkey expired
openssl req -new -key expired.key -subj "/CN=localhost" -out expired.csr
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > expired.ext
: > index.txt
echo 1000 > serial
cat > ca.cnf <<CNF
[ca]
default_ca = testca
[testca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
[anything]
commonName = supplied
CNF
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -startdate 20200101000000Z \
    -enddate 20200102000000Z -extfile expired.ext -in expired.csr -out expired.pem 2>/dev/null

# Self-signed, with the right names.
newkey self
openssl req -x509 -new -key self.key -subj "/CN=localhost" -days 3 \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -out self.pem
