#pragma once

// What the image library needs from the file transfer: download one URL to a file. The
// completion runs on the main queue, exactly once, with no error or the transfer's error
// (`httpConnectionFailure`, `httpCancelled`, `httpStatusError`).

#include "core/common/GeneralError.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace pp {

class Downloader {
public:
    virtual ~Downloader() = default;
    virtual void download(const std::string& url, const std::map<std::string, std::string>& headerFields,
                          const std::filesystem::path& destination,
                          std::function<void(std::optional<GeneralError>)> done) = 0;
};

}  // namespace pp
