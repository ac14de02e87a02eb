/*
 * Checks how WebRequest::decode turns the request's optional parameter text into a string, a
 * 64-bit integer, a double, a JSON value or a GeneralError, and which inputs it refuses instead of
 * decoding.
 */
#include "core/bridge/WebRequest.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pp {
namespace {

// Builds a request that carries only parameter text, with every other field empty and no callback
// handler.
WebRequest withData(std::optional<std::string> data) {
    return WebRequest(std::move(data), {}, {}, {}, nullptr);
}

TEST(Decode, StringDropsFirstAndLastCharacter) {
    // The string decoder drops one character at each end, whatever it is, so "12345" gives "234"
    // and "x" gives an empty string. Escapes and non-ASCII bytes in between are kept unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"abc\"", "abc"},       {"\"\"", ""},       {"x", ""},          {"", ""},
        {"\"a\\\\b\"", "a\\\\b"}, {"\"äöü\"", "äöü"}, {"«text»", "text"}, {"12345", "234"},
    };
    for (const auto& [input, expected] : cases) {
        auto decoded = withData(input).decode<std::string>();
        ASSERT_TRUE(decoded.ok()) << input;
        EXPECT_EQ(decoded.value(), expected) << input;
    }
    // Text that is not valid UTF-8 fails, and absent parameters fail with parametersMissing rather
    // than decoding as empty.
    EXPECT_FALSE(withData(std::string("\"\xff\"")).decode<std::string>().ok());
    EXPECT_EQ(withData(std::nullopt).decode<std::string>().error().description, "parametersMissing");
}

TEST(Decode, IntegerParsesWholeDecimalTextOrReadsZero) {
    // Anything that is not a whole signed decimal within int64 still decodes successfully, as 0.
    // One past INT64_MAX, a leading space and quotes all give 0.
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"42", 42},
        {"+7", 7},
        {"-13", -13},
        {"3.5", 0},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {" 1", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0},
        {"\xff", 0},
        {"\"5\"", 0},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(withData(input).decode<int64_t>().value(), expected) << input;
}

TEST(Decode, DoubleConsumesWholeTextInCLocale) {
    const std::vector<std::pair<std::string, double>> cases = {
        {"1.5", 1.5}, {"-2", -2}, {"1e3", 1000}, {"1,5", 0}, {" 1", 0}, {"1 ", 0}, {"", 0}, {"x", 0},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_DOUBLE_EQ(withData(input).decode<double>().value(), expected) << input;
}

TEST(Decode, JsonRecordsAreStrict) {
    EXPECT_TRUE(withData("{\"a\":1}").decode<nlohmann::json>().ok());
    EXPECT_FALSE(withData("{a:1}").decode<nlohmann::json>().ok());
    // A GeneralError decodes from its number, so 110 is io. An unknown number and a quoted number
    // are refused.
    EXPECT_EQ(withData("110").decode<GeneralError>().value(), GeneralError::io);
    EXPECT_FALSE(withData("11").decode<GeneralError>().ok());
    EXPECT_FALSE(withData("\"12\"").decode<GeneralError>().ok());
}

}  // namespace
}  // namespace pp
