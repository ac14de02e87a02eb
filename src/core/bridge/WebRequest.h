#pragma once

// One decoded bridge call and the operations by which a web object answers it.
//
// Copies share the callback lifetime: the page's callbacks stay registered while any copy (or any
// answer still on its way to the page) exists; when the last one goes, the page receives
// "__bridge.removeCallBackWithID(...)" for each id it sent. Answering operations may be called
// from any thread, any number of times.

#include "base/Result.h"
#include "core/common/GeneralError.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace pp {

// Why a handler could not run; the dispatcher answers the failure callback with 12 and logs it.
struct BridgeFailure {
    std::string description;
};

using HandlerResult = Result<void, BridgeFailure>;

// Sends one answer: callback id and the encoded value (absent for an answer without a value).
using CallbackHandler = std::function<void(const std::string& id, const std::optional<std::string>& value)>;

class WebRequest {
public:
    WebRequest() = default;
    WebRequest(std::optional<std::string> data, std::optional<std::string> successCallbackId,
               std::optional<std::string> failureCallbackId, std::optional<std::string> extraCallbackId,
               std::shared_ptr<const CallbackHandler> callbackHandler);

    const std::optional<std::string>& data() const { return m_data; }
    const std::optional<std::string>& successCallbackId() const { return m_successCallbackId; }
    const std::optional<std::string>& failureCallbackId() const { return m_failureCallbackId; }
    const std::optional<std::string>& extraCallbackId() const { return m_extraCallbackId; }

    // A copy for answering: the same callbacks and lifetime, without the parameters.
    WebRequest withoutData() const;

    // Argument decoding. Strings drop the first and last character of the parameters text
    // (the quotes of a JSON string literal; escapes stay as they are); integers and doubles
    // parse the whole text or read 0; everything else is read as JSON.
    Result<std::string, BridgeFailure> decodeString() const;
    Result<int64_t, BridgeFailure> decodeInteger() const;
    Result<double, BridgeFailure> decodeDouble() const;
    Result<nlohmann::json, BridgeFailure> decodeJson() const;

    template <typename T>
    Result<T, BridgeFailure> decode() const {
        if constexpr (std::is_same_v<T, std::string>) {
            return decodeString();
        } else if constexpr (std::is_same_v<T, int64_t>) {
            return decodeInteger();
        } else if constexpr (std::is_same_v<T, double>) {
            return decodeDouble();
        } else {
            auto json = decodeJson();
            if (!json) return fail(json.error());
            try {
                return json.value().template get<T>();
            } catch (const std::exception& error) {
                return fail(BridgeFailure{error.what()});
            }
        }
    }

    // Answers. `encoded` variants take the JSON text as it will be inserted into the page.
    void fulfill() const;
    void fulfill(const nlohmann::json& value) const;
    // For records whose members the page receives in a fixed order (nlohmann::json sorts them).
    void fulfill(const nlohmann::ordered_json& value) const;
    void reject(const nlohmann::json& value) const;
    void handleAdditional() const;
    void handleAdditional(const nlohmann::json& value) const;

    template <typename T>
    void fulfill(const T& value) const {
        answer(Kind::success, encode(value));
    }
    template <typename T>
    void reject(const T& value) const {
        answer(Kind::failure, encode(value));
    }
    template <typename T>
    void handleAdditional(const T& value) const {
        answer(Kind::extra, encode(value));
    }

private:
    enum class Kind { success, failure, extra };
    using Encoded = Result<std::optional<std::string>, std::string>;

    template <typename T>
    static Encoded encode(const T& value) {
        try {
            return encodeJson(nlohmann::json(value));
        } catch (const std::exception& error) {
            return fail(std::string(error.what()));
        }
    }
    static Encoded encodeJson(const nlohmann::json& value);
    void answer(Kind kind, const Encoded& encoded) const;

    std::optional<std::string> m_data;
    std::optional<std::string> m_successCallbackId;
    std::optional<std::string> m_failureCallbackId;
    std::optional<std::string> m_extraCallbackId;
    std::shared_ptr<const CallbackHandler> m_callbackHandler;
};

// Decodes the argument or returns the failure from the calling handler.
#define PP_DECODE_OR_RETURN(variable, Type, request)                                           \
    auto variable##Decoded = (request).template decode<Type>();                                \
    if (!variable##Decoded) return ::pp::HandlerResult(::pp::fail(variable##Decoded.error())); \
    Type variable = std::move(variable##Decoded).value()

}  // namespace pp
