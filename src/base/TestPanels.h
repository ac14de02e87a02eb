#pragma once

// File panels answered from a file instead of the user, for end-to-end tests. In test mode, when
// the environment variable PASSEPARTOUT_TEST_PANELS names a file, no open, save or folder panel
// is shown: each panel takes the first line of that file as the user's answer (an absolute path;
// an empty line means the user cancelled) and removes that line from the file. Main thread.

#include <filesystem>
#include <optional>

namespace pp {

// The answers file, or none when panels are shown to the user (outside test mode, or without the
// variable).
std::optional<std::filesystem::path> testPanelsFile();

// Takes the first line of `file` and writes the file back without it. Answers the chosen path,
// or none when the user cancelled: an empty line, and also (logged) no line left, an unreadable
// file or a line that is not an absolute path.
std::optional<std::filesystem::path> takeTestPanelAnswer(const std::filesystem::path& file);

}  // namespace pp
