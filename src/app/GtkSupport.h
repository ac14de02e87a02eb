#pragma once

// Small pieces the GTK shell shares: file choosers, page loads with our User-Agent, file URIs.
// Main thread.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <optional>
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

// The completion of a GIO-style asynchronous call as a C++ closure: pass `finishAsync` as the
// call's callback and `asyncUserData(closure)` as its user data; the closure runs once, with the
// source object and the result to finish.
using AsyncClosure = std::function<void(GObject* source, GAsyncResult* result)>;
gpointer asyncUserData(AsyncClosure closure);
void finishAsync(GObject* source, GAsyncResult* result, gpointer data);

// A start that cannot go on, told to the person who started the application from the desktop: an
// error dialog with `message` (the text the log and stderr get) until it is closed. Without a
// display nothing is shown and the answer is false. In test mode the dialog hook
// (PASSEPARTOUT_TEST_DIALOGS) closes it. `applicationName` may be empty when the bundle could not
// be read.
bool showLaunchFailure(const std::string& applicationName, const std::string& message);

}  // namespace pp::app
