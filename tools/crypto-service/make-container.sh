#!/usr/bin/env bash
# Makes a software key container for the stand-in crypto service:
#   make-container.sh TOKENS_FOLDER TOKEN_SERIAL CONTAINER_NAME PASSWORD [SUBJECT]
# SUBJECT is an X.500 name, for example
#   "CN=Anna Petrova, SURNAME=Petrova, GIVENNAME=Anna, INITIALS=Sergeevna, T=Director, O=Alpha, C=RU"
# Leaves TOKENS_FOLDER/TOKEN_SERIAL/CONTAINER_NAME.p12 and .cer.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: $0 TOKENS_FOLDER TOKEN_SERIAL CONTAINER_NAME PASSWORD [SUBJECT]" >&2; exit 2; }
tokens=$1 serial=$2 name=$3 password=$4
subject=${5:-"CN=Anna Petrova, SURNAME=Petrova, GIVENNAME=Anna, INITIALS=Sergeevna, T=Director, O=Alpha, OU=Board, L=Moscow, STREET=Tverskaya 1, C=RU, UID=anna@alpha.example, SERIALNUMBER=passport 4509 123456"}
keytool=${KEYTOOL:-keytool}
mkdir -p "$tokens/$serial"
store="$tokens/$serial/$name.p12"
rm -f "$store" "$tokens/$serial/$name.cer"
"$keytool" -genkeypair -keyalg EC -groupname secp256r1 -sigalg SHA256withECDSA -alias signer \
  -dname "$subject" -validity 365 -storetype PKCS12 -keystore "$store" -storepass "$password" >/dev/null 2>&1
"$keytool" -exportcert -alias signer -keystore "$store" -storepass "$password" -file "$tokens/$serial/$name.cer" >/dev/null 2>&1
