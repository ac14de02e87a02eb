#pragma once

// Ed25519 verification of update packages: the feed carries the Base64 of a 64-byte detached
// signature over the package's bytes, Info.json ("SUPublicEDKey") the Base64 of the 32-byte
// public key. Pure functions; any thread.

#include "base/Result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pp {

inline constexpr const char* kPublicEDKeyInfoKey = "SUPublicEDKey";

enum class SignatureError { noPublicKey, malformedPublicKey, malformedSignature, mismatch };

std::string_view describe(SignatureError error);

using PublicKey = std::array<unsigned char, 32>;

// The public key from its Base64 text.
Result<PublicKey, SignatureError> decodePublicKey(std::string_view base64);

Result<void, SignatureError> verifySignature(std::string_view bytes, std::string_view signatureBase64,
                                             const PublicKey& key);

}  // namespace pp
