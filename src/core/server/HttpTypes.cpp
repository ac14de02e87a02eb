/*
 * Builds the server's request and response values: header fields matched by name in any case, the
 * absolute URL of a request, and response factories that each fill one body source (bytes, stream,
 * path or opened descriptor). File responses take their content type from the file extension.
 * Header lookups and removals all go through equalsIgnoringCase, so "Content-Type" and
 * "content-type" name the same field.
 */
#include "core/server/HttpTypes.h"

#include "core/common/LocalURL.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

namespace pp {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The lengths are compared first so std::equal never reads past b. Each char is cast to
    // unsigned char before std::tolower, because a negative char value is not valid input for it.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void HttpHeaders::set(const std::string& name, std::string value) {
    // Removing first drops every field of that name, whatever its spelling, so exactly one
    // remains. The new field goes at the end, not at the old position.
    remove(name);
    add(name, std::move(value));
}

void HttpHeaders::remove(const std::string& name) {
    std::erase_if(m_fields, [&](const Field& field) { return equalsIgnoringCase(field.first, name); });
}

std::optional<std::string> HttpHeaders::find(std::string_view name) const {
    for (const auto& [fieldName, value] : m_fields) {
        // Returns the first match in stored order, so a name added twice yields its earlier value.
        if (equalsIgnoringCase(fieldName, name)) return value;
    }
    return std::nullopt;
}

std::string ServerRequest::url() const {
    return localServerBase() + target;
}

ServerResponse ServerResponse::data(std::string bytes, std::string contentType, int status) {
    ServerResponse response;
    response.status = status;
    response.contentType = std::move(contentType);
    response.body = std::move(bytes);
    return response;
}

ServerResponse ServerResponse::streamed(std::shared_ptr<BodyStream> stream, std::string contentType, int status) {
    ServerResponse response;
    response.status = status;
    response.contentType = std::move(contentType);
    response.stream = std::move(stream);
    return response;
}

ServerResponse ServerResponse::text(std::string utf8, int status) {
    return data(std::move(utf8), "text/plain; charset=utf-8", status);
}

std::optional<ServerResponse> ServerResponse::fileAt(const std::filesystem::path& path) {
    std::ifstream probe(path, std::ios::binary);
    std::error_code error;
    // Both checks are needed. Opening the stream tests that the file can be read, while
    // is_regular_file rejects a directory or device. The error_code overload keeps a failed stat
    // from throwing. The stream is only a probe; the response carries the path.
    if (!probe || !std::filesystem::is_regular_file(path, error)) return std::nullopt;
    ServerResponse response;
    response.contentType = contentTypeForPath(path);
    response.file = path;
    return response;
}

ServerResponse ServerResponse::openedFileResponse(FileDescriptor descriptor, const std::filesystem::path& name) {
    ServerResponse response;
    response.contentType = contentTypeForPath(name);
    response.openedFile = std::make_shared<FileDescriptor>(std::move(descriptor));
    return response;
}

std::string contentTypeForPath(const std::filesystem::path& path) {
    static const std::map<std::string, std::string> kTypes = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "application/javascript"},
        {".mjs", "application/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".webp", "image/webp"},
        {".heic", "image/heic"},
        {".ico", "image/x-icon"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
        {".xml", "application/xml"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
        {".wasm", "application/wasm"},
        {".mp4", "video/mp4"},
        {".map", "application/json"},
    };
    // The extension is lowercased before the lookup, so "PHOTO.JPG" gives ".jpg" and "image/jpeg".
    // A name without a dot has an empty extension and gets application/octet-stream.
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = kTypes.find(extension);
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace pp
