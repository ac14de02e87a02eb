#pragma once

// The load/save module: a small file service over HTTP for the web application's own project
// files, behind the AJAX proxy's custom host "container.projects". The files live in one folder,
// the user's Pictures folder with the bundle name appended. The HTTP method chooses the
// operation:
//
//   HEAD    check    200 (empty) when something exists at the path, else 404
//   GET     list     when the whole URL ends with "/": {"files": [...]} of the folder's regular,
//                    not hidden files, filtered by "ext"
//   GET     read     otherwise: the file's bytes, or 404
//   POST    rename   with a "rename" parameter: moves the item to that path (relative to the folder)
//   POST    save     otherwise: writes the body; an existing file only with "overwrite=true"
//   DELETE  delete   removes the file or folder; 200 also when nothing was there
//
// Every answer is "application/octet-stream"; most bodies are the request path. Paths and
// "rename" values never leave the folder: "..", a NUL byte, a "rename" value that starts with "/"
// and symbolic links that lead outside are refused with 400 before anything is touched. Every
// name is resolved by the kernel below a descriptor of the folder (LoadSaveFolder), so a folder
// swapped for a link while a request runs cannot lead it outside either. The folder itself is
// never a target: every operation on it but the listing answers 400. A query that names a
// parameter twice is refused with 400 too.
//
// Threads: `handle` on any thread. The file work runs on the module's own serial queue, one
// request at a time in the order they came, and the answer is sent from there: large bodies are
// never read or written on the main thread. A body that the server kept in a file is copied into
// the saved file a piece at a time, and a read answers with the opened file, which the server
// sends a piece at a time.

#include "base/Result.h"
#include "base/SerialQueue.h"
#include "core/proxy/CustomURLHandler.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pp {

// The custom host under which the page reaches the module through the AJAX proxy.
inline constexpr const char* kLoadSaveHost = "container.projects";

// The load/save folder: the Pictures folder with the bundle name appended (the Pictures folder
// itself for an empty name); none without a Pictures folder. Not created here.
std::optional<std::filesystem::path> loadSaveFolder(const std::optional<std::filesystem::path>& picturesDirectory,
                                                    const std::string& bundleName);

// One request, taken apart: the decoded path without a trailing "/", its components, and the
// decoded query parameters (items without "=" left out).
struct LoadSaveRequest {
    std::string path;
    std::vector<std::string> components;
    std::map<std::string, std::string> parameters;
    // The components of the "rename" value, when there is one.
    std::vector<std::string> renameComponents;
    // The whole URL ends with "/" (a GET is then a listing).
    bool endsWithSlash = false;
};

// Why a request is refused before any file is touched (answered with 400).
struct LoadSaveRefusal {
    std::string body;
};

// Takes the forwarded URL apart. Refused: a path or "rename" value with a ".." component or an
// escaped NUL byte, a "rename" value that starts with "/", a parameter named twice, a URL that
// does not parse.
Result<LoadSaveRequest, LoadSaveRefusal> parseLoadSaveRequest(const std::string& url);

class LoadSaveURLHandler : public CustomHostHandler {
public:
    // `picturesDirectory` is none when the desktop has no Pictures folder.
    LoadSaveURLHandler(std::optional<std::filesystem::path> picturesDirectory, std::string bundleName);

    // Computed anew for every request; none without a Pictures folder.
    std::optional<std::filesystem::path> baseFolderURL() const;

    void handle(const std::string& url, const std::string& method, const std::optional<RequestBody>& body,
                std::shared_ptr<ResponseHandler> responseHandler) override;

private:
    std::optional<std::filesystem::path> m_picturesDirectory;
    std::string m_bundleName;
    SerialQueue m_queue{"loadsave"};
};

}  // namespace pp
