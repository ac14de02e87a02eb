#pragma once

// Requests and responses of the local web server, independent of the HTTP library under it.

#include "base/FileDescriptor.h"
#include "core/server/RequestBody.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pp {

class BodyStream;

// Header fields in the order received; names keep their spelling, lookups ignore case.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    void add(std::string name, std::string value) { m_fields.emplace_back(std::move(name), std::move(value)); }
    // Replaces every field of that name by one.
    void set(const std::string& name, std::string value);
    void remove(const std::string& name);
    std::optional<std::string> find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name).has_value(); }
    const std::vector<Field>& fields() const { return m_fields; }
    bool empty() const { return m_fields.empty(); }

private:
    std::vector<Field> m_fields;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

struct ServerRequest {
    std::string method;
    // The request target as received ("/_data/js/app.js?x=1").
    std::string target;
    // The percent-decoded path of the target, without the query.
    std::string path;
    // The query without its "?", still escaped.
    std::string query;
    HttpHeaders headers;
    // Present for a data request (the body was read); absent for a plain request.
    std::optional<RequestBody> body;

    // "http://127.0.0.1:<port>" + target.
    std::string url() const;
};

struct ServerResponse {
    int status = 200;
    std::string contentType;
    // The body bytes, a file to stream, or a body that is still being produced (sent chunked).
    std::string body;
    std::optional<std::filesystem::path> file;
    // A file already opened and checked: the server sends exactly this file, whatever happens to
    // its path meanwhile. Wins over `file`.
    std::shared_ptr<FileDescriptor> openedFile;
    std::shared_ptr<BodyStream> stream;
    // The length of a streamed body when it is known in advance; it is sent in chunks otherwise.
    std::optional<std::uint64_t> streamLength;
    // Additional header fields; several values of one name are all sent.
    HttpHeaders headers;

    static ServerResponse data(std::string bytes, std::string contentType, int status = 200);
    static ServerResponse text(std::string utf8, int status = 200);
    static ServerResponse streamed(std::shared_ptr<BodyStream> stream, std::string contentType, int status = 200);
    // None when the file cannot be opened for reading.
    static std::optional<ServerResponse> fileAt(const std::filesystem::path& path);
    // The open file `descriptor`; the content type comes from `name`.
    static ServerResponse openedFileResponse(FileDescriptor descriptor, const std::filesystem::path& name);
};

// Content type by file name extension ("application/octet-stream" for unknown ones).
std::string contentTypeForPath(const std::filesystem::path& path);

}  // namespace pp
