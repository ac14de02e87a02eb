/*
 * Checks three helpers of the web platform layer against fixed inputs: stepping the zoom
 * percentage, deriving spell-checking languages from locale names, and filtering dropped items
 * down to picture files. Each test calls its function directly and compares the whole result.
 */
#include "app/WebPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pp::app {
namespace {

// One step from 100 gives 110 or 90. Values between steps, like 105 or 67, move to the next step
// in that direction. Results stay within 30 to 400 even from 10 or 1000, and direction 0 returns
// 100, as the 250 case shows.
TEST(WebPlatform, ZoomStepsStayWithinTheRange) {
    struct Case {
        int percent;
        int direction;
        int expected;
    };
    const Case cases[] = {
        {100, 1, 110}, {110, 1, 120},  {100, -1, 90}, {90, -1, 80}, {400, 1, 400},   {30, -1, 30},
        {105, 1, 110}, {105, -1, 100}, {250, 0, 100}, {10, 1, 30},  {1000, -1, 400}, {67, 1, 80},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nextZoomPercent(c.percent, c.direction), c.expected) << c.percent << " " << c.direction;
    }
}

// Encoding and @modifier suffixes are dropped and duplicates collapse, so de_DE.UTF-8 and de_DE
// give one de_DE, and de.UTF-8 and de give one de. C and POSIX are skipped, and a list with
// nothing left, or a null list, falls back to en_US.
TEST(WebPlatform, SpellCheckingLanguagesFromLocaleNames) {
    const char* german[] = {"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C", nullptr};
    EXPECT_EQ(spellCheckingLanguages(german), (std::vector<std::string>{"de_DE", "de"}));
    const char* plain[] = {"C.UTF-8", "C", "POSIX", nullptr};
    EXPECT_EQ(spellCheckingLanguages(plain), (std::vector<std::string>{"en_US"}));
    const char* modifier[] = {"sr_RS@latin", "fr_CH.UTF-8@euro", nullptr};
    EXPECT_EQ(spellCheckingLanguages(modifier), (std::vector<std::string>{"sr_RS", "fr_CH"}));
    EXPECT_EQ(spellCheckingLanguages(nullptr), (std::vector<std::string>{"en_US"}));
}

// Only existing regular files with a picture extension pass, matched without regard to case
// (Beach.JPG), and the input order is kept. A text file, a directory named album.png, a file named
// just jpg and a path that does not exist are all left out.
TEST(WebPlatform, OnlyPictureFilesOfADropReachThePage) {
    test::TemporaryDirectory folder;
    const auto make = [&](const std::string& name) {
        std::ofstream(folder.path() / name) << "x";
        return folder.path() / name;
    };
    const auto photo = make("Beach.JPG");
    const auto png = make("logo.png");
    const auto note = make("note.txt");
    const auto noExtension = make("jpg");
    std::filesystem::create_directory(folder.path() / "album.png");
    const std::vector<std::filesystem::path> items = {
        photo, note, folder.path() / "album.png", noExtension, folder.path() / "missing.jpg", png};
    EXPECT_EQ(droppedPictureFiles(items), (std::vector<std::filesystem::path>{photo, png}));
}

}  // namespace
}  // namespace pp::app
