#pragma once

// Answers that end-to-end tests give in place of the user. In test mode, when the environment
// variable PASSEPARTOUT_TEST_PANELS names a file, no open, save or folder panel is shown: each
// panel takes the first line of that file as the user's answer (an absolute path; an empty line
// means the user cancelled) and removes that line from the file. Other hooks (the script dialogs'
// buttons) read their answers the same way from files named by their own variables. Main thread.

#include <filesystem>
#include <optional>
#include <string>

namespace pp {

// In test mode, the file named by the environment variable `variable`; none outside test mode or
// without the variable.
std::optional<std::filesystem::path> testAnswersFile(const char* variable);

// Takes the first line of `file` (without its line end) and writes the file back without it. None
// (logged) when no line is left or the file cannot be read.
std::optional<std::string> takeTestAnswer(const std::filesystem::path& file);

// The panels' answers file, or none when panels are shown to the user.
std::optional<std::filesystem::path> testPanelsFile();

// The next panel answer: the chosen path, or none when the user cancelled: an empty line, and also
// (logged) no line left, an unreadable file or a line that is not an absolute path.
std::optional<std::filesystem::path> takeTestPanelAnswer(const std::filesystem::path& file);

// Hooks that change what the application trusts or where its prints go. They are honoured only in
// test mode, with a warning each time they take effect; outside test mode a set variable is ignored
// with a warning, so that one left in a user's environment changes nothing. Any thread.
inline constexpr const char* kExtraCertificateAuthorityVariable = "PASSEPARTOUT_EXTRA_CA_FILE";
inline constexpr const char* kPrintToFileVariable = "PASSEPARTOUT_PRINT_TO_FILE";

// A PEM file whose certificate authority is trusted besides the system's by the network clients.
std::optional<std::filesystem::path> testCertificateAuthorityFile();

// A PDF file that every print is written to without the print dialog.
std::optional<std::filesystem::path> testPrintFile();

}  // namespace pp
