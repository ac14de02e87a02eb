/*
 * Converts GeneralError and WebCommError values to their case names, and GeneralError to and from
 * the bare integers JSON carries. Decoding goes through generalErrorFromRaw, so only numbers
 * listed in the enum come back as values; anything else raises a JSON exception.
 */
#include "core/common/GeneralError.h"

namespace pp {

std::string_view caseName(GeneralError error) {
    switch (error) {
        case GeneralError::noError: return "noError";
        case GeneralError::defaultError: return "defaultError";
        case GeneralError::unknown: return "unknown";
        case GeneralError::inputMissing: return "inputMissing";
        case GeneralError::inputInvalid: return "inputInvalid";
        case GeneralError::versionMismatch: return "versionMismatch";
        case GeneralError::fileNotFound: return "fileNotFound";
        case GeneralError::fileExists: return "fileExists";
        case GeneralError::io: return "io";
        case GeneralError::pictureNotExists: return "pictureNotExists";
        case GeneralError::pictureAuthorizationNotDetermined: return "pictureAuthorizationNotDetermined";
        case GeneralError::pictureAuthorizationRestricted: return "pictureAuthorizationRestricted";
        case GeneralError::pictureAuthorizationDenied: return "pictureAuthorizationDenied";
        case GeneralError::pictureChanged: return "pictureChanged";
        case GeneralError::pictureScalingFailed: return "pictureScalingFailed";
        case GeneralError::pictureAlreadyReserved: return "pictureAlreadyReserved";
        case GeneralError::pictureReservationError: return "pictureReservationError";
        case GeneralError::httpConnectionFailure: return "httpConnectionFailure";
        case GeneralError::httpCancelled: return "httpCancelled";
        case GeneralError::httpStatusError: return "httpStatusError";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to GeneralError
    // unchecked.
    return "unknown";
}

std::optional<GeneralError> generalErrorFromRaw(long long raw) {
    // The cases mirror the enum's values one by one; e.g. 210 yields pictureChanged, while 7 or
    // 211 yield nullopt.
    switch (raw) {
        case 0:
        case 1:
        case 5:
        case 10:
        case 12:
        case 20:
        case 100:
        case 101:
        case 110:
        case 200:
        case 201:
        case 202:
        case 203:
        case 210:
        case 220:
        case 230:
        case 231:
        case 300:
        case 301:
        case 305: return static_cast<GeneralError>(raw);
        default: return std::nullopt;
    }
}

void to_json(nlohmann::json& json, GeneralError error) {
    // Writes the plain number, e.g. pictureNotExists becomes 200.
    json = static_cast<int>(error);
}

void from_json(const nlohmann::json& json, GeneralError& error) {
    // A float such as 200.0, or a string, is refused here as a type error even when its value
    // names a case.
    if (!json.is_number_integer())
        throw nlohmann::json::type_error::create(302, "GeneralError must be an integer", &json);
    auto decoded = generalErrorFromRaw(json.get<long long>());
    // An integer outside the list, e.g. 7, throws instead of producing an enum value that has no
    // case.
    if (!decoded) throw nlohmann::json::other_error::create(501, "unknown GeneralError value", &json);
    error = *decoded;
}

std::string_view caseName(WebCommError error) {
    switch (error) {
        case WebCommError::parametersMissing: return "parametersMissing";
        case WebCommError::noCallbackRegistered: return "noCallbackRegistered";
    }
    // An empty name for a value outside both enumerators.
    return "";
}

}  // namespace pp
