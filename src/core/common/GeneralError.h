#pragma once

// Error codes shared by all web objects. They cross the bridge as bare integers.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace pp {

enum class GeneralError : int {
    noError = 0,
    defaultError = 1,
    unknown = 5,
    inputMissing = 10,
    inputInvalid = 12,
    versionMismatch = 20,
    fileNotFound = 100,
    fileExists = 101,
    io = 110,
    pictureNotExists = 200,
    pictureAuthorizationNotDetermined = 201,
    pictureAuthorizationRestricted = 202,
    pictureAuthorizationDenied = 203,
    pictureChanged = 210,
    pictureScalingFailed = 220,
    pictureAlreadyReserved = 230,
    pictureReservationError = 231,
    httpConnectionFailure = 300,
    httpCancelled = 301,
    httpStatusError = 305,
};

std::string_view caseName(GeneralError error);
// Only the twenty known numbers decode.
std::optional<GeneralError> generalErrorFromRaw(long long raw);

void to_json(nlohmann::json& json, GeneralError error);
void from_json(const nlohmann::json& json, GeneralError& error);

// Errors of the bridge itself; logged by case name.
enum class WebCommError { parametersMissing, noCallbackRegistered };
std::string_view caseName(WebCommError error);

}  // namespace pp
