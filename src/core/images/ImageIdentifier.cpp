/*
 * Converts numbers to and from the decimal text used inside identifiers, and splits and joins
 * identifiers at "+". split and join are inverses: join(split(x)) gives back x. joinFrom lets a
 * caller rejoin the trailing components when those parts held "+" themselves.
 */
#include "core/images/ImageIdentifier.h"

#include <charconv>
#include <cmath>

namespace pp::identifier {

std::string floatingText(double value) {
    char buffer[64];
    // Plain decimal notation in the range where it is readable, like times in seconds since 1970.
    const double magnitude = std::fabs(value);
    // Fixed notation without a precision is still the shortest text that reads back. Outside this
    // range the default format may use an exponent, as in "1e+20".
    const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
    auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                        : std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // A whole value gets a fraction: 12 prints as "12" and becomes "12.0". Text with an exponent
    // and the non-finite "inf" or "nan" are left as they are.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::optional<int64_t> parseInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text such as "12x" stops ptr short of the end and fails. Values outside int64_t
    // fail with result_out_of_range.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parseFloating(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts "inf" and "nan", so the finiteness check is what refuses them.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string> split(std::string_view identifier) {
    std::vector<std::string> components;
    size_t start = 0;
    for (;;) {
        // Empty components are kept: "a++b" splits into "a", "", "b", and "a+" splits into "a",
        // "".
        size_t plus = identifier.find('+', start);
        if (plus == std::string_view::npos) {
            components.emplace_back(identifier.substr(start));
            return components;
        }
        components.emplace_back(identifier.substr(start, plus - start));
        start = plus + 1;
    }
}

std::string joinFrom(const std::vector<std::string>& components, size_t first) {
    std::string text;
    for (size_t i = first; i < components.size(); ++i) {
        // The separator goes only between components, so a first at or past the end gives an empty
        // string.
        if (i > first) text += '+';
        text += components[i];
    }
    return text;
}

std::string join(const std::vector<std::string>& components) {
    return joinFrom(components, 0);
}

std::string prefixOf(std::string_view identifier) {
    // With no "+", find returns npos, and substr takes the whole text.
    return std::string(identifier.substr(0, identifier.find('+')));
}

}  // namespace pp::identifier
