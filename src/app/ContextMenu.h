#pragma once

// The web view's own context menu, cut down to what fits a web application that is the whole
// interface: editing (cut, copy, paste, select all, spelling, input methods), copying links and
// images, and saving them (every download asks where to save it). Navigation (back, forward,
// stop, reload: a reload drops unsaved work) and new windows are taken out; the inspector stays
// only while debugging is on. Main thread.

#include <webkit/webkit.h>

#include <string>
#include <vector>

namespace pp::app {

enum class InspectorEntry { hidden, shown };

// Removes the entries the application does not offer, with the separators they leave dangling,
// and answers the names of the entries kept, in order (for the log).
std::vector<std::string> filterContextMenu(WebKitContextMenu* menu, InspectorEntry inspector);

}  // namespace pp::app
