#pragma once

// The open panel, implemented by the application layer: lets the user choose folders (several
// when the panel allows) and answers their paths on the main thread; an empty list when the user
// cancelled. Main thread only.

#include <filesystem>
#include <functional>
#include <vector>

namespace pp {

class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    virtual void chooseFolders(std::function<void(std::vector<std::filesystem::path>)> chosen) = 0;
};

}  // namespace pp
