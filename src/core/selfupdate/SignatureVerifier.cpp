/*
 * Decodes the Base64 texts of an Ed25519 public key and a detached signature into fixed-size
 * arrays, then checks the signature over a package's bytes with libsodium. Both decodings go
 * through decodeExact, so decodePublicKey and verifySignature differ only in the expected length
 * and the error they report. libsodium is initialised lazily, once, before the first verification.
 */
#include "core/selfupdate/SignatureVerifier.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace pp {
namespace {

bool ensureSodium() {
    // The function-local static runs sodium_init once per process; a failed start is remembered
    // and never retried.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Strict Base64 (standard alphabet, padding optional, surrounding blanks ignored) into exactly
// `expected` bytes.
bool decodeExact(std::string_view base64, unsigned char* out, size_t expected) {
    const auto first = base64.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    // Trims leading and trailing blanks, so " abc \n" becomes "abc"; an all-blank text was already
    // refused above.
    base64 = base64.substr(first, base64.find_last_not_of(" \t\r\n") - first + 1);
    // Input that decodes past the buffer makes the decoder fail. Anything that fits but is not
    // exactly `expected` bytes is rejected below.
    std::vector<unsigned char> buffer(expected + 3);
    size_t length = 0;
    const char* end = nullptr;
    const int status = sodium_base642bin(buffer.data(), buffer.size(), base64.data(), base64.size(), nullptr, &length,
                                         &end, sodium_base64_VARIANT_ORIGINAL);
    // The padded variant is tried first. If it fails or stops short of the end, for instance on
    // unpadded input, the unpadded variant decodes the whole text again.
    if (status != 0 || end != base64.data() + base64.size()) {
        length = 0;
        end = nullptr;
        if (sodium_base642bin(buffer.data(), buffer.size(), base64.data(), base64.size(), nullptr, &length, &end,
                              sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
            end != base64.data() + base64.size()) {
            return false;
        }
    }
    // A 32-byte key is 44 characters padded or 43 unpadded, and a 64-byte signature is 88 or 86.
    // Any other decoded length is refused.
    if (length != expected) return false;
    std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(expected), out);
    return true;
}

}  // namespace

std::string_view describe(SignatureError error) {
    switch (error) {
        case SignatureError::noPublicKey: return "no public key is configured";
        case SignatureError::malformedPublicKey: return "the public key is not Base64 of 32 bytes";
        case SignatureError::malformedSignature: return "the signature is not Base64 of 64 bytes";
        case SignatureError::mismatch: return "the signature does not match the package";
    }
    return "unknown";
}

Result<PublicKey, SignatureError> decodePublicKey(std::string_view base64) {
    // An empty or all-blank key counts as missing rather than malformed.
    if (base64.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail(SignatureError::noPublicKey);
    PublicKey key{};
    if (!decodeExact(base64, key.data(), key.size())) return fail(SignatureError::malformedPublicKey);
    return key;
}

Result<void, SignatureError> verifySignature(std::string_view bytes, std::string_view signatureBase64,
                                             const PublicKey& key) {
    // A failed libsodium start is reported as a mismatch, so the package is refused.
    if (!ensureSodium()) return fail(SignatureError::mismatch);
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    if (!decodeExact(signatureBase64, signature.data(), signature.size())) {
        return fail(SignatureError::malformedSignature);
    }
    if (crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), key.data()) != 0) {
        return fail(SignatureError::mismatch);
    }
    return {};
}

}  // namespace pp
