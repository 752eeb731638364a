#pragma once

// Detached signatures of release files. OpenSSL stays behind this header.

#include <string_view>

#include "commons/xerror/error.h"

namespace tarvelo::util {

// Checks that signature is the raw 64-byte Ed25519 signature of message by the key in
// public_key_pem (a PEM "PUBLIC KEY" block). No error only when it verifies; a key that cannot
// be read or is not Ed25519, a signature of another size and a signature that does not match
// each give their own error.
Err VerifyEd25519(std::string_view public_key_pem, std::string_view message, std::string_view signature);

}  // namespace tarvelo::util
