#pragma once

// Small pieces the GTK shell shares: file choosers, page loads with our User-Agent, file URIs.
// Main thread.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pp::app {

// Shows the chooser and answers the chosen paths once (none when cancelled); the chooser is
// released after its answer. Every open, save and folder panel goes through here, so the test
// hook of base/TestPanels.h (answers from a file, nothing shown) holds for all of them.
void runFileChooser(GtkFileChooserNative* chooser, std::function<void(std::vector<std::filesystem::path>)> completion);

// Loads `url` in `webview`, sending `userAgent` as the User-Agent.
void loadWithUserAgent(WebKitWebView* webview, const std::string& url, const std::string& userAgent);

// The file URI of `path`; a relative path is taken from the working directory.
std::string fileUri(const std::filesystem::path& path);

}  // namespace pp::app
