/*
 * Reads test answers from files named by environment variables, but only in test mode. Answers are
 * consumed line by line: takeTestAnswer returns the first line and writes the rest back
 * atomically. takeTestPanelAnswer then turns that line into an absolute path or a cancellation.
 * The certificate and print hooks differ from the answer files: they warn both when they take
 * effect and when they are ignored.
 */
#include "base/TestPanels.h"

#include "base/FileRead.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Settings.h"

#include <cstdlib>

namespace pp {

std::optional<std::filesystem::path> testAnswersFile(const char* variable) {
    // Test mode is checked before the variable, so outside test mode a set variable is ignored
    // without a warning.
    if (!testMode()) return std::nullopt;
    const char* file = std::getenv(variable);
    if (!file || !*file) return std::nullopt;
    return std::filesystem::path(file);
}

namespace {

std::optional<std::filesystem::path> testHookFile(const char* variable, std::string_view effect) {
    const char* file = std::getenv(variable);
    if (!file || !*file) return std::nullopt;
    if (!testMode()) {
        log::warning("{} is set but ignored outside test mode", variable);
        return std::nullopt;
    }
    log::warning("Test mode: {} {}", effect, file);
    return std::filesystem::path(file);
}

}  // namespace

std::optional<std::filesystem::path> testCertificateAuthorityFile() {
    return testHookFile(kExtraCertificateAuthorityVariable, "trusting the extra certificate authority in");
}

std::optional<std::filesystem::path> testPrintFile() {
    return testHookFile(kPrintToFileVariable, "printing without the print dialog to");
}

std::optional<std::string> takeTestAnswer(const std::filesystem::path& file) {
    auto text = readFile(file);
    if (!text) {
        log::error("Test answers: cannot read {}", file.string());
        return std::nullopt;
    }
    if (text->empty()) {
        log::error("Test answers: no answer left in {}", file.string());
        return std::nullopt;
    }
    // For the text a, CR, LF, b, LF, the line is a, CR and the rest is b, LF. A last line without
    // a newline leaves an empty file, so the next call reports no answer left.
    const auto end = text->find('\n');
    std::string line = text->substr(0, end);
    const std::string rest = end == std::string::npos ? std::string() : text->substr(end + 1);
    // A failed write-back still returns the line, so the same answer would be taken again next
    // time.
    if (!writeFileAtomically(file, rest)) log::error("Test answers: cannot write {}", file.string());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::filesystem::path> testPanelsFile() {
    return testAnswersFile("PASSEPARTOUT_TEST_PANELS");
}

std::optional<std::filesystem::path> takeTestPanelAnswer(const std::filesystem::path& file) {
    const auto line = takeTestAnswer(file);
    if (!line) {
        log::error("Test panel: no answer; cancelled");
        return std::nullopt;
    }
    if (line->empty()) {
        log::info("Test panel: cancelled");
        return std::nullopt;
    }
    std::filesystem::path answer(*line);
    if (!answer.is_absolute()) {
        log::error("Test panel: {} is not an absolute path; cancelled", *line);
        return std::nullopt;
    }
    log::info("Test panel: chose {}", *line);
    return answer;
}

}  // namespace pp
