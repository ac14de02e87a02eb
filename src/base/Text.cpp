/*
 * Thin wrappers over GLib's UTF-8 check, checksums, Base64 and URI escaping. Each copies GLib's
 * allocated result into a std::string before the owning pointer frees it. Plain string_view
 * comparisons sit alongside them.
 */
#include "base/Text.h"

#include "base/GObjectPtr.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace pp {

bool isValidUtf8(std::string_view text) {
    return g_utf8_validate_len(text.data(), static_cast<gsize>(text.size()), nullptr);
}

std::string hashedKey(std::string_view bytes) {
    const GCharPtr digest(
        g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    return digest.get();
}

std::string md5Base64(std::string_view bytes) {
    const GChecksumPtr checksum(g_checksum_new(G_CHECKSUM_MD5));
    g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
    // An MD5 digest is 16 bytes, so the Base64 text is always 24 characters.
    guint8 digest[16];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum.get(), digest, &length);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string base64Encode(std::string_view bytes) {
    const GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    return encoded.get();
}

std::string escapeUriPath(std::string_view path) {
    // FALSE makes non-ASCII bytes percent-escaped too; only unreserved characters and the listed
    // ones stay.
    const GCharPtr escaped(g_uri_escape_string(std::string(path).c_str(), "/!$&'()*+,;=:@", FALSE));
    return escaped.get();
}

std::string jsonQuoted(std::string_view text) {
    // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool equalsInConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    // Every byte pair is XORed into one accumulator with no branch on the contents; only a length
    // mismatch returns early.
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace pp
