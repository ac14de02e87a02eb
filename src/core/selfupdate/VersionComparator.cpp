#include "core/selfupdate/VersionComparator.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace pp {
namespace {

enum class PartKind { number, text, separator };

struct Part {
    PartKind kind;
    std::string text;
};

PartKind kindOf(char character) {
    const auto c = static_cast<unsigned char>(character);
    if (std::isdigit(c)) return PartKind::number;
    if (std::isalpha(c)) return PartKind::text;
    return PartKind::separator;
}

std::vector<Part> split(std::string_view version) {
    std::vector<Part> parts;
    for (char character : version) {
        if (std::isspace(static_cast<unsigned char>(character))) continue;
        const PartKind kind = kindOf(character);
        // Every separator is a part of its own; digits and letters form runs.
        if (parts.empty() || parts.back().kind != kind || kind == PartKind::separator) {
            parts.push_back({kind, std::string(1, character)});
        } else {
            parts.back().text.push_back(character);
        }
    }
    return parts;
}

int compareNumbers(const std::string& left, const std::string& right) {
    const auto trimmed = [](const std::string& text) {
        const auto first = text.find_first_not_of('0');
        return first == std::string::npos ? std::string("0") : text.substr(first);
    };
    const std::string a = trimmed(left);
    const std::string b = trimmed(right);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The order of the longer version against the shorter one, judged by the first part the shorter
// one lacks: letters mark a pre-release ("1.0b1" before "1.0"), numbers a later release, unless
// every remaining number is zero ("1.0.0" is "1.0").
int compareTail(const std::vector<Part>& longer, size_t from) {
    for (size_t index = from; index < longer.size(); ++index) {
        const Part& part = longer[index];
        if (part.kind == PartKind::text) return -1;
        if (part.kind == PartKind::number && compareNumbers(part.text, "0") != 0) return 1;
    }
    return 0;
}

}  // namespace

VersionOrder compareVersions(std::string_view candidate, std::string_view current) {
    const std::vector<Part> a = split(candidate);
    const std::vector<Part> b = split(current);
    const size_t common = std::min(a.size(), b.size());
    int order = 0;
    for (size_t index = 0; index < common && order == 0; ++index) {
        const Part& left = a[index];
        const Part& right = b[index];
        if (left.kind == right.kind) {
            if (left.kind == PartKind::number) {
                order = compareNumbers(left.text, right.text);
            } else if (left.kind == PartKind::text) {
                order = left.text.compare(right.text) < 0 ? -1 : (left.text == right.text ? 0 : 1);
            }
            continue;
        }
        // Different kinds at the same place: a number is newer than letters ("1.0.1" after
        // "1.0b"), and a separator followed by more is newer than letters too.
        if (left.kind == PartKind::text)
            order = -1;
        else if (right.kind == PartKind::text)
            order = 1;
        else
            order = left.kind == PartKind::number ? 1 : -1;
    }
    if (order == 0 && a.size() != b.size()) {
        order = a.size() > b.size() ? compareTail(a, common) : -compareTail(b, common);
    }
    if (order < 0) return VersionOrder::older;
    if (order > 0) return VersionOrder::newer;
    return VersionOrder::same;
}

}  // namespace pp
