#pragma once

// A container on a test desktop: no display, the XDG folders in a temporary directory, a copy of
// the demo bundle that a test may break.

#include "core/container/Container.h"
#include "core/general/GeneralManager.h"
#include "support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pp::test {

class SilentManager : public GeneralManager {
public:
    void showToast(const std::string&, double) override {}
    void showBanner(const std::string&) override {}
    void setBadge(const std::string&) override {}
    void openURL(const std::string&) override {}
    void showProgress(const std::string&) override {}
    void hideProgress() override {}
    void terminate() override {}
    void removeCookies(const std::string&, const std::string&) override {}
};

// The page's modal web window has no stand-in with a display here: a web object of that name
// with no functions, unless the test brings the real one.
class NoModalWebView : public WebObject {
public:
    std::string name() const override { return "webview"; }
    const FunctionTable& functions() const override { return m_functions; }

private:
    FunctionTable m_functions;
};

class TestDesktop : public Desktop {
public:
    GeneralManager& generalManager() override { return manager; }
    void chooseFiles(const std::vector<std::string>&, bool,
                     std::function<void(std::vector<std::filesystem::path>)> completion) override {
        completion({});
    }
    void chooseSaveFile(const std::string&, const std::string&, const std::string&,
                        std::function<void(std::optional<std::filesystem::path>)> completion) override {
        completion(std::nullopt);
    }
    std::shared_ptr<FolderChooser> folderChooser() override { return nullptr; }
    FolderIconProvider folderIconProvider() override { return {}; }
    double displayScaleFactor() override { return 1.0; }
    std::shared_ptr<WebObject> makeModalWebViewObject(const std::string& cookieName) override {
        modalSessionCookieName = cookieName;
        if (modalWebView) return modalWebView(cookieName);
        return std::make_shared<NoModalWebView>();
    }
    void cleanWebviewCache() override { ++cacheCleanings; }
    void cleanUpWebsiteData() override { ++cleanUps; }

    SilentManager manager;
    std::function<std::shared_ptr<WebObject>(const std::string& sessionCookieName)> modalWebView;
    std::string modalSessionCookieName;
    int cacheCleanings = 0;
    int cleanUps = 0;
};

// Points the XDG folders into a temporary directory. GLib reads them once per process, so this
// must come before anything asks for them (each test runs in a process of its own).
class TestHome {
public:
    TestHome() {
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const auto path = m_root.path() / name;
            std::filesystem::create_directories(path);
            setenv(name, path.c_str(), 1);
        }
    }
    const std::filesystem::path& root() const { return m_root.path(); }
    std::filesystem::path dataHome() const { return m_root.path() / "XDG_DATA_HOME"; }

    // A copy of the demo bundle of the build tree.
    std::filesystem::path copyOfDemoBundle() const {
        const auto copy = m_root.path() / "bundle";
        std::filesystem::copy(std::filesystem::path(PP_BINARY_DIR) / "bundle", copy,
                              std::filesystem::copy_options::recursive);
        return copy;
    }

private:
    TemporaryDirectory m_root;
};

}  // namespace pp::test
