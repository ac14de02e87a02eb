/*
 * Decodes a call's parameter text as a string, integer, double or JSON, and sends answers through
 * the shared callback handler under the success, failure or extra callback id. Decoding fails only
 * on absent parameters, non-UTF-8 string text or invalid JSON; the numeric decoders return zero
 * for malformed text. Every answer passes through answer, which logs and drops it when the id, the
 * handler or the encoding is missing.
 */
#include "core/bridge/WebRequest.h"

#include "base/Log.h"
#include "base/Text.h"

#include <glib.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <locale>
#include <sstream>

namespace pp {

WebRequest::WebRequest(std::optional<std::string> data, std::optional<std::string> successCallbackId,
                       std::optional<std::string> failureCallbackId, std::optional<std::string> extraCallbackId,
                       std::shared_ptr<const CallbackHandler> callbackHandler)
    : m_data(std::move(data)),
      m_successCallbackId(std::move(successCallbackId)),
      m_failureCallbackId(std::move(failureCallbackId)),
      m_extraCallbackId(std::move(extraCallbackId)),
      m_callbackHandler(std::move(callbackHandler)) {}

// The copy shares the callback handler, so the lifetime holders that handler captures live as long
// as any copy.
WebRequest WebRequest::withoutData() const {
    return WebRequest(std::nullopt, m_successCallbackId, m_failureCallbackId, m_extraCallbackId, m_callbackHandler);
}

namespace {
BridgeFailure parametersMissing() {
    return BridgeFailure{std::string(caseName(WebCommError::parametersMissing))};
}
}  // namespace

Result<std::string, BridgeFailure> WebRequest::decodeString() const {
    if (!m_data) return fail(parametersMissing());
    const std::string& text = *m_data;
    if (!isValidUtf8(text)) return fail(BridgeFailure{"string argument is not valid UTF-8"});
    // Drop the first and the last character (not byte): the quotes of the JSON literal.
    const long characters = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
    // Fewer than two characters gives the empty string; e.g. the text "héllo" in quotes (7
    // characters) yields héllo, keeping the multi-byte é intact.
    if (characters < 2) return std::string();
    const char* begin = g_utf8_next_char(text.data());
    const char* end = g_utf8_find_prev_char(text.data(), text.data() + text.size());
    return std::string(begin, end);
}

Result<int64_t, BridgeFailure> WebRequest::decodeInteger() const {
    if (!m_data) return fail(parametersMissing());
    const std::string& text = *m_data;
    // Malformed input is not an error here: empty text, a lone sign, a non-digit or overflow all
    // decode as 0, so "12.5" gives 0.
    if (text.empty() || !isValidUtf8(text)) return int64_t{0};
    size_t index = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        index = 1;
    }
    if (index == text.size()) return int64_t{0};
    // Accumulate negatively so that the most negative value parses without overflow.
    int64_t value = 0;
    for (; index < text.size(); ++index) {
        const char c = text[index];
        if (c < '0' || c > '9') return int64_t{0};
        const int digit = c - '0';
        // For "-9223372036854775808" the last step has value -922337203685477580 and digit 8,
        // which equals the bound, so it reaches INT64_MIN exactly; "+9223372036854775808" gets
        // there too and is then zeroed below.
        if (value < (INT64_MIN + digit) / 10) return int64_t{0};
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == INT64_MIN) return int64_t{0};
        value = -value;
    }
    return value;
}

Result<double, BridgeFailure> WebRequest::decodeDouble() const {
    if (!m_data) return fail(parametersMissing());
    const std::string& text = *m_data;
    // g_ascii_strtod reads "." as the decimal mark in any locale; leading whitespace or any unread
    // trailing character, as in "1.5x", decodes as 0.0.
    if (text.empty() || g_ascii_isspace(text[0])) return 0.0;
    char* end = nullptr;
    const double value = g_ascii_strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return 0.0;
    return value;
}

Result<nlohmann::json, BridgeFailure> WebRequest::decodeJson() const {
    if (!m_data) return fail(parametersMissing());
    auto parsed = nlohmann::json::parse(*m_data, nullptr, false);
    if (parsed.is_discarded()) return fail(BridgeFailure{"parameters are not valid JSON"});
    return parsed;
}

WebRequest::Encoded WebRequest::encodeJson(const nlohmann::json& value) {
    try {
        // dump throws on strings that are not valid UTF-8; the message becomes the encoding error
        // that answer logs.
        return std::optional<std::string>(value.dump());
    } catch (const std::exception& error) {
        return fail(std::string(error.what()));
    }
}

void WebRequest::fulfill() const {
    // An empty encoded value: the reply script then calls back with the id alone.
    answer(Kind::success, std::optional<std::string>());
}
void WebRequest::fulfill(const nlohmann::json& value) const {
    answer(Kind::success, encodeJson(value));
}
void WebRequest::fulfill(const nlohmann::ordered_json& value) const {
    Encoded encoded = std::optional<std::string>();
    try {
        encoded = std::optional<std::string>(value.dump());
    } catch (const std::exception& error) {
        encoded = fail(std::string(error.what()));
    }
    answer(Kind::success, encoded);
}
void WebRequest::reject(const nlohmann::json& value) const {
    answer(Kind::failure, encodeJson(value));
}
void WebRequest::handleAdditional() const {
    answer(Kind::extra, std::optional<std::string>());
}
void WebRequest::handleAdditional(const nlohmann::json& value) const {
    answer(Kind::extra, encodeJson(value));
}

void WebRequest::answer(Kind kind, const Encoded& encoded) const {
    const std::optional<std::string>& id = kind == Kind::success   ? m_successCallbackId
                                           : kind == Kind::failure ? m_failureCallbackId
                                                                   : m_extraCallbackId;
    // E.g. reject when the page sent no failure id only logs; nothing reaches the page.
    if (!id || !m_callbackHandler) {
        log::error("Callback Error: {}", caseName(WebCommError::noCallbackRegistered));
        return;
    }
    if (!encoded) {
        log::error("Callback Error: {}", encoded.error());
        return;
    }
    (*m_callbackHandler)(*id, encoded.value());
}

}  // namespace pp
