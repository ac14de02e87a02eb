// Needs a display: run under Xvfb (see tests/app/CMakeLists.txt).

#include "app/SelfUpdateDialogs.h"
#include "base/Bundle.h"
#include "base/Paths.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace pp::app {
namespace {

using namespace std::chrono_literals;

void runMainLoopFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
}

// The main texts of the message dialogs on screen.
std::vector<std::string> alertTexts() {
    std::vector<std::string> texts;
    GListModel* windows = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
        auto* window = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
        if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))) {
            char* text = nullptr;
            g_object_get(window, "text", &text, nullptr);
            texts.emplace_back(text ? text : "");
            g_free(text);
        }
        g_object_unref(window);
    }
    return texts;
}

class SelfUpdateDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gtk_init_check()) GTEST_SKIP() << "no display";
        answers = dir.path() / "dialogs.txt";
        setenv("PASSEPARTOUT_TEST_DIALOGS", answers.c_str(), 1);
    }
    void TearDown() override { unsetenv("PASSEPARTOUT_TEST_DIALOGS"); }

    test::TemporaryDirectory dir;
    test::TestModeScope testing{true};
    std::filesystem::path answers;
    Bundle bundle{PP_SOURCE_DIR "/bundles/demo"};
};

// An installed update offers to restart into the new version; the test answers the offer like the
// user would, and only "restart" restarts.
TEST_F(SelfUpdateDialogsTest, AnInstalledUpdateOffersARestart) {
    for (const auto& [answer, restarts] : {std::pair{"ok", true}, std::pair{"later", false}}) {
        SCOPED_TRACE(answer);
        std::ofstream(answers) << answer << "\n";
        SelfUpdateDialogs dialogs(bundle, [] { return nullptr; });
        int restarted = 0;
        dialogs.onRestart = [&] { ++restarted; };
        dialogs.finishCheck(CheckOrigin::startUp, CheckOutcome::installed, "PackageKit installed the update");
        runMainLoopFor(100ms);
        EXPECT_EQ(alertTexts(), std::vector<std::string>{bundle.localized("app.update.installed.title")});
        runMainLoopFor(600ms);
        EXPECT_EQ(restarted, restarts ? 1 : 0);
        EXPECT_TRUE(alertTexts().empty());
    }
}

// Each end of an installation is told as it is: a package handed to the software installer is
// "opened for installation", never "installed"; a cancelled or failed installation says so even
// when the quiet start-up check found the update.
TEST_F(SelfUpdateDialogsTest, EachEndOfAnInstallationIsToldAsItIs) {
    const struct Case {
        CheckOutcome outcome;
        std::string title;
    } cases[] = {
        {CheckOutcome::openedForInstallation, bundle.localized("app.update.opened.title")},
        {CheckOutcome::installCancelled, bundle.localized("app.update.cancelled.title")},
        {CheckOutcome::installFailed, bundle.localized("app.update.failed.title")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.title);
        SelfUpdateDialogs dialogs(bundle, [] { return nullptr; });
        dialogs.finishCheck(CheckOrigin::startUp, testCase.outcome, "details");
        runMainLoopFor(100ms);
        const auto texts = alertTexts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], testCase.title);
        EXPECT_NE(texts[0], bundle.localized("app.update.installed.title"));
        EXPECT_EQ(texts[0].find("app.update"), std::string::npos) << "a text missing from the bundle";
        GListModel* windows = gtk_window_get_toplevels();
        for (guint i = g_list_model_get_n_items(windows); i > 0; --i) {
            auto* window = static_cast<GtkWindow*>(g_list_model_get_item(windows, i - 1));
            if (GTK_IS_MESSAGE_DIALOG(window)) gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
            g_object_unref(window);
        }
        runMainLoopFor(100ms);
    }
}

}  // namespace
}  // namespace pp::app
