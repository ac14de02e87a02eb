#include "base/TestPanels.h"

#include "base/Bundle.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Settings.h"

#include <cstdlib>
#include <string>

namespace pp {

std::optional<std::filesystem::path> testPanelsFile() {
    if (!testMode()) return std::nullopt;
    const char* file = std::getenv("PASSEPARTOUT_TEST_PANELS");
    if (!file || !*file) return std::nullopt;
    return std::filesystem::path(file);
}

std::optional<std::filesystem::path> takeTestPanelAnswer(const std::filesystem::path& file) {
    auto text = readFile(file);
    if (!text) {
        log::error("Test panel: cannot read the answers in {}; cancelled", file.string());
        return std::nullopt;
    }
    if (text->empty()) {
        log::error("Test panel: no answer left in {}; cancelled", file.string());
        return std::nullopt;
    }
    const auto end = text->find('\n');
    std::string line = text->substr(0, end);
    const std::string rest = end == std::string::npos ? std::string() : text->substr(end + 1);
    if (!writeFileAtomically(file, rest)) log::error("Test panel: cannot write {}", file.string());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
        log::info("Test panel: cancelled");
        return std::nullopt;
    }
    std::filesystem::path answer(line);
    if (!answer.is_absolute()) {
        log::error("Test panel: {} is not an absolute path; cancelled", line);
        return std::nullopt;
    }
    log::info("Test panel: chose {}", line);
    return answer;
}

}  // namespace pp
