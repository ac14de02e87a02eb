#pragma once

// Names of notifications that cross subsystems because of a menu action.

namespace pp {

// Posted when the page's "update" menu item is clicked; the self-update manager answers it with
// a check the user asked for.
inline constexpr const char* kMenuUpdateClicked = "VQMenuUpdateClicked";

}  // namespace pp
