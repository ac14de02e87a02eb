/*
 * Tests the test-panels hook, which answers panels from a text file one line at a time, and two
 * other environment-variable hooks that only take effect in test mode. takeTestPanelAnswer removes
 * the file's first line and returns it as a path only when it is absolute. testPanelsFile and the
 * other readers return their variable's path only while test mode is on. Tests that change the
 * test-mode flag put back the value they found.
 */
#include "base/FileRead.h"
#include "base/Paths.h"
#include "base/TestPanels.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <fstream>

namespace pp {
namespace {

// Binary mode keeps CRLF line endings exactly as written.
void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

TEST(TestPanels, EachPanelTakesAndRemovesTheFirstLine) {
    struct Case {
        const char* content;
        std::optional<std::string> answer;  // none: cancelled
        const char* remaining;
    };
    // The first line is removed even when it is not an answer, as the empty and relative cases
    // show. A last line without a newline leaves an empty file, not a missing one.
    const Case cases[] = {
        {"/pictures/summer\n/other\n", "/pictures/summer", "/other\n"},
        {"\n/other\n", std::nullopt, "/other\n"},                // an empty line cancels
        {"/with space/a b\r\n/x\n", "/with space/a b", "/x\n"},  // CRLF files too
        {"/last line without newline", "/last line without newline", ""},
        {"relative/path\n/x\n", std::nullopt, "/x\n"},  // only absolute paths are answers
        {"", std::nullopt, ""},                         // nothing left: cancelled
    };
    test::TemporaryDirectory dir;
    const auto file = dir.path() / "panels.txt";
    for (const auto& c : cases) {
        writeText(file, c.content);
        const auto answer = takeTestPanelAnswer(file);
        // The answer is compared as a string so it matches the optional string in the table.
        EXPECT_EQ(answer ? std::optional<std::string>(answer->string()) : std::nullopt, c.answer) << c.content;
        EXPECT_EQ(readFile(file).value_or("<missing>"), c.remaining) << c.content;
    }
}

TEST(TestPanels, AnswersInTurnAndCancelsWhenTheFileIsMissing) {
    test::TemporaryDirectory dir;
    const auto file = dir.path() / "panels.txt";
    // The lines are /a, an empty line, then /c, so four takes give /a, a cancel, /c, and a cancel
    // once the file is empty.
    writeText(file, "/a\n\n/c\n");
    EXPECT_EQ(takeTestPanelAnswer(file), std::filesystem::path("/a"));
    EXPECT_EQ(takeTestPanelAnswer(file), std::nullopt);
    EXPECT_EQ(takeTestPanelAnswer(file), std::filesystem::path("/c"));
    EXPECT_EQ(takeTestPanelAnswer(file), std::nullopt);
    EXPECT_EQ(takeTestPanelAnswer(dir.path() / "missing.txt"), std::nullopt);
    // Taking from a missing file cancels without creating it.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.txt"));
}

TEST(TestPanels, OnlyInTestModeWithTheVariable) {
    const bool wasTestMode = testMode();
    // The last argument 1 makes setenv overwrite any value already set.
    setenv("PASSEPARTOUT_TEST_PANELS", "/tmp/answers.txt", 1);
    setTestMode(false);
    EXPECT_EQ(testPanelsFile(), std::nullopt);
    setTestMode(true);
    EXPECT_EQ(testPanelsFile(), std::filesystem::path("/tmp/answers.txt"));
    unsetenv("PASSEPARTOUT_TEST_PANELS");
    // Unsetting the variable turns the hook off even in test mode.
    EXPECT_EQ(testPanelsFile(), std::nullopt);
    setTestMode(wasTestMode);
}

// The hooks that change what is trusted or where a print goes have no effect outside test mode.
TEST(TestHooks, TrustAndPrintHooksOnlyInTestMode) {
    struct Case {
        const char* variable;
        // Both readers share one function-pointer signature, so one loop checks them alike.
        std::optional<std::filesystem::path> (*read)();
    };
    const Case cases[] = {
        {"PASSEPARTOUT_EXTRA_CA_FILE", &testCertificateAuthorityFile},
        {"PASSEPARTOUT_PRINT_TO_FILE", &testPrintFile},
    };
    const bool wasTestMode = testMode();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        setenv(c.variable, "/tmp/hook-file", 1);
        setTestMode(false);
        {
            test::LogCapture log;
            EXPECT_EQ(c.read(), std::nullopt);
            // Outside test mode the value is ignored, and a warning naming the variable is logged.
            EXPECT_TRUE(log.contains(std::string("W | ") + c.variable + " is set but ignored outside test mode"));
        }
        setTestMode(true);
        {
            test::LogCapture log;
            EXPECT_EQ(c.read(), std::filesystem::path("/tmp/hook-file"));
            EXPECT_TRUE(log.contains("W | Test mode: ")) << "taking effect is logged";
        }
        // An empty value counts the same as no variable.
        setenv(c.variable, "", 1);
        EXPECT_EQ(c.read(), std::nullopt);
        unsetenv(c.variable);
        EXPECT_EQ(c.read(), std::nullopt);
    }
    setTestMode(wasTestMode);
}

}  // namespace
}  // namespace pp
