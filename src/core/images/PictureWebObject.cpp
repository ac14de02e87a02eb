#include "core/images/PictureWebObject.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Paths.h"
#include "core/bridge/LocalURL.h"
#include "core/images/ImageFileProperties.h"
#include "core/images/ImageLibraryContext.h"

#include <glib.h>

#include <cmath>
#include <future>
#include <limits>

namespace pp {
namespace {

constexpr int64_t kNoSize = std::numeric_limits<int64_t>::max();

HandlerResult invalid(std::string description) {
    return HandlerResult(fail(BridgeFailure{std::move(description)}));
}

struct LoadImageRequest {
    std::string imageID;
    KeepPng keepPng = KeepPng::no;
    int64_t size = kNoSize;
};

// "size" is truncated toward zero; it must then be a positive signed 64-bit integer.
std::optional<int64_t> decodeSize(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            auto number = value.get<uint64_t>();
            if (number == 0 || number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
            return static_cast<int64_t>(number);
        }
        auto number = value.get<int64_t>();
        if (number <= 0) return std::nullopt;
        return number;
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // 2^63 is the first double beyond the signed 64-bit range.
        if (!std::isfinite(number) || number < 1 || number >= 9223372036854775808.0) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    return std::nullopt;
}

enum class SizeMember { read, ignored };

std::optional<LoadImageRequest> decodeLoadImageRequest(const nlohmann::json& json, SizeMember sizeMember) {
    if (!json.is_object()) return std::nullopt;
    auto id = json.find("imageID");
    auto keepPng = json.find("keepPng");
    if (id == json.end() || !id->is_string() || keepPng == json.end() || !keepPng->is_boolean()) return std::nullopt;
    LoadImageRequest request{id->get<std::string>(), keepPng->get<bool>() ? KeepPng::yes : KeepPng::no, kNoSize};
    if (auto size = json.find("size"); sizeMember == SizeMember::read && size != json.end() && !size->is_null()) {
        auto decoded = decodeSize(*size);
        if (!decoded) return std::nullopt;
        request.size = *decoded;
    }
    return request;
}

std::optional<std::string> stringMember(const nlohmann::json& json, const char* key) {
    if (!json.is_object()) return std::nullopt;
    auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::vector<std::string>> stringArrayMember(const nlohmann::json& json, const char* key) {
    if (!json.is_object()) return std::nullopt;
    auto found = json.find(key);
    if (found == json.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> values;
    for (const auto& value : *found) {
        if (!value.is_string()) return std::nullopt;
        values.push_back(value.get<std::string>());
    }
    return values;
}

bool isDownloadableAddress(const std::string& address) {
    const GUriPtr uri = parseUri(address.c_str(), G_URI_FLAGS_NONE);
    if (!uri) return false;
    const std::string scheme = g_uri_get_scheme(uri.get()) ? g_uri_get_scheme(uri.get()) : "";
    const bool hasHost = g_uri_get_host(uri.get()) && *g_uri_get_host(uri.get());
    return (g_ascii_strcasecmp(scheme.c_str(), "http") == 0 || g_ascii_strcasecmp(scheme.c_str(), "https") == 0) &&
           hasHost;
}

bool isValidAddress(const std::string& address) {
    return parseUri(address.c_str(), G_URI_FLAGS_NONE) != nullptr;
}

void reject(const WebRequest& request, GeneralError error) {
    reportError(request, ImageError::of(error));
}

// Describing a picture reads its header; the two halves of a slice are described side by side.
nlohmann::json encodeSlice(const ImageItemsResponse& response) {
    const auto& items = response.items;
    const size_t half = items.size() / 2;
    auto describe = [&items](size_t begin, size_t end) {
        nlohmann::json described = nlohmann::json::array();
        for (size_t i = begin; i < end; ++i) described.push_back(toJson(items[i]));
        return described;
    };
    nlohmann::json encoded = nlohmann::json::array();
    if (items.size() < 8) {
        encoded = describe(0, items.size());
    } else {
        auto firstHalf = std::async(std::launch::async, describe, 0, half);
        auto secondHalf = describe(half, items.size());
        encoded = firstHalf.get();
        for (auto& item : secondHalf) encoded.push_back(std::move(item));
    }
    return nlohmann::json{{"items", std::move(encoded)}, {"flags", toJson(response.flags)}};
}

}  // namespace

void reportError(const WebRequest& request, const ImageError& error) {
    log::error("picture: {}", error.description());
    const GeneralError code = error.bridgeError();
    mainqueue::post([request, code] { request.reject(code); });
}

std::string unwrapProxyAddress(const std::string& address) {
    if (address.find("__veq_proxy") == std::string::npos) return address;
    static constexpr std::string_view kMarker = "__veq_proxy/";
    const size_t first = address.find(kMarker);
    if (first == std::string::npos) return address;
    const size_t start = first + kMarker.size();
    const size_t next = address.find(kMarker, start);
    return "https://" + address.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

PictureWebObject::PictureWebObject(std::shared_ptr<ImageLibrary> imageLibrary)
    : m_imageLibrary(std::move(imageLibrary)), m_workQueue(std::make_unique<WorkPool>(1)) {
    auto bind = [this](HandlerResult (PictureWebObject::*handler)(const WebRequest&)) {
        return [this, handler](const WebRequest& request) { return (this->*handler)(request); };
    };
    auto bindLoad = [this](LoadKind kind) {
        return [this, kind](const WebRequest& request) { return load(request, kind); };
    };
    m_functions = {
        {"getRootFolders", bind(&PictureWebObject::getRootFolders)},
        {"getPictureCount", bind(&PictureWebObject::getPictureCount)},
        {"getItems", bind(&PictureWebObject::getItems)},
        {"loadImage", bindLoad(LoadKind::preview)},
        {"loadScaledImage", bindLoad(LoadKind::scaled)},
        {"loadScaledImageWithExtendedData", bindLoad(LoadKind::scaledWithExtendedData)},
        {"loadUnscaledImage", bindLoad(LoadKind::unscaled)},
        {"checkImage", bind(&PictureWebObject::checkImage)},
        {"importImage", bind(&PictureWebObject::importImage)},
        {"retainImage", bind(&PictureWebObject::retainImage)},
        {"setRetainedImages", bind(&PictureWebObject::setRetainedImages)},
        {"releaseImage", bind(&PictureWebObject::releaseImage)},
        {"getRetainedImageContexts", bind(&PictureWebObject::getRetainedImageContexts)},
        {"getRetainedImageInfo", bind(&PictureWebObject::getRetainedImageInfo)},
        {"presentOpenPanel", bind(&PictureWebObject::presentOpenPanel)},
        {"removeFolder", bind(&PictureWebObject::removeFolder)},
        {"watchFolder", bind(&PictureWebObject::watchFolder)},
    };
}

HandlerResult PictureWebObject::getRootFolders(const WebRequest& request) {
    auto library = m_imageLibrary;
    m_workQueue->async([library, request] {
        library->platformLibrary().rootItems([&request](Result<ImageItemsResponse, ImageError> result) {
            if (!result) return reportError(request, result.error());
            nlohmann::json folders = nlohmann::json::array();
            for (const auto& item : result.value().items) folders.push_back(toJson(item));
            request.fulfill(folders);
        });
    });
    return {};
}

void PictureWebObject::withFolder(const WebRequest& request, const std::string& identifier,
                                  std::function<void(std::shared_ptr<ImageFolder>)> next) {
    auto source = m_imageLibrary->platformLibrary().source(identifier);
    if (!source) return reject(request, GeneralError::inputInvalid);
    source->folder(identifier,
                   [request, next = std::move(next)](Result<std::shared_ptr<ImageFolder>, ImageError> result) {
                       if (!result) return reportError(request, result.error());
                       next(result.value());
                   });
}

HandlerResult PictureWebObject::getPictureCount(const WebRequest& request) {
    PP_DECODE_OR_RETURN(identifier, std::string, request);
    withFolder(request, identifier, [request](std::shared_ptr<ImageFolder> folder) {
        folder->pictureCount([request](int64_t count) { request.fulfill(count); });
    });
    return {};
}

HandlerResult PictureWebObject::getItems(const WebRequest& request) {
    PP_DECODE_OR_RETURN(identifier, std::string, request);
    m_workQueue->async([this, request, identifier] {
        withFolder(request, identifier, [request](std::shared_ptr<ImageFolder> folder) {
            folder->items([request](ImageItemsResponse response) {
                // Encoded off the main thread (it reads picture headers), answered in order from the
                // main queue.
                auto json = encodeSlice(response);
                mainqueue::post([request, json = std::move(json)] { request.fulfill(json); });
            });
        });
    });
    return {};
}

HandlerResult PictureWebObject::load(const WebRequest& request, LoadKind kind) {
    PP_DECODE_OR_RETURN(json, nlohmann::json, request);
    auto decoded = decodeLoadImageRequest(json, kind == LoadKind::unscaled ? SizeMember::ignored : SizeMember::read);
    if (!decoded) return invalid("LoadImageRequest cannot be decoded");
    const int64_t size = kind == LoadKind::unscaled ? kNoSize : decoded->size;
    const auto& identifier = decoded->imageID;

    auto& retained = m_imageLibrary->retainedImagesSource();
    if (auto file = retained.imageURL(identifier)) {
        loadPicture(request, std::make_shared<RetainedImage>(m_imageLibrary->context(), identifier, *file), kind, size,
                    decoded->keepPng);
        return {};
    }
    auto source = m_imageLibrary->platformLibrary().source(identifier);
    if (!source) {
        reject(request, GeneralError::inputInvalid);
        return {};
    }
    const KeepPng keepPng = decoded->keepPng;
    source->image(identifier, [this, request, kind, size, keepPng](Result<std::shared_ptr<Image>, ImageError> result) {
        if (!result) return reportError(request, result.error());
        loadPicture(request, result.value(), kind, size, keepPng);
    });
    return {};
}

void PictureWebObject::loadPicture(const WebRequest& request, std::shared_ptr<Image> image, LoadKind kind, int64_t size,
                                   KeepPng keepPng) {
    const auto quality = kind == LoadKind::preview ? RenditionQuality::preview : RenditionQuality::high;
    auto cacheFile = image->cacheURL(size, quality, keepPng);
    if (!cacheFile) return reportError(request, cacheFile.error());

    auto answer = [request, kind](const std::filesystem::path& file) {
        if (kind != LoadKind::scaledWithExtendedData) return request.fulfill(LocalURL{file});
        const auto properties = ImageFileProperties::of(file);
        request.fulfill(nlohmann::ordered_json{{"url", LocalURL{file}.text()},
                                               {"checksum", properties.checksum},
                                               {"resizedWidth", properties.pixelWidth},
                                               {"resizedHeight", properties.pixelHeight},
                                               {"uploadSize", properties.byteSize}});
    };
    std::error_code error;
    if (!testMode() && std::filesystem::exists(cacheFile.value(), error)) {
        // Extended data reads the whole rendition for its checksum; for a large rendition that is
        // longer than a frame, so it is read on the worker pool like a fresh rendition's.
        if (kind == LoadKind::scaledWithExtendedData) {
            m_imageLibrary->context()->workPool()->async([answer, file = cacheFile.value()] { answer(file); });
            return;
        }
        return answer(cacheFile.value());
    }

    auto rendered = [request, answer](Result<std::filesystem::path, ImageError> result) {
        if (!result) return reportError(request, result.error());
        answer(result.value());
    };
    if (quality == RenditionQuality::preview) {
        image->renderPreview(size, cacheFile.value(), keepPng, rendered);
    } else {
        image->renderScaled(size, cacheFile.value(), keepPng, rendered);
    }
}

HandlerResult PictureWebObject::checkImage(const WebRequest& request) {
    PP_DECODE_OR_RETURN(identifier, std::string, request);
    if (m_imageLibrary->retainedImagesSource().imageURL(identifier)) {
        request.fulfill(true);
        return {};
    }
    auto source = m_imageLibrary->platformLibrary().source(identifier);
    if (!source) {
        reject(request, GeneralError::inputInvalid);
        return {};
    }
    source->image(identifier, [request](Result<std::shared_ptr<Image>, ImageError> result) {
        if (!result) return reportError(request, result.error());
        request.fulfill(true);
    });
    return {};
}

HandlerResult PictureWebObject::importImage(const WebRequest& request) {
    PP_DECODE_OR_RETURN(json, nlohmann::json, request);
    auto address = stringMember(json, "url");
    auto context = stringMember(json, "context");
    auto headers = json.is_object() ? json.find("headerFields") : json.end();
    if (!address || !context || headers == json.end() || !headers->is_object()) {
        return invalid("ImportImageRequest cannot be decoded");
    }
    std::map<std::string, std::string> headerFields;
    for (const auto& [key, value] : headers->items()) {
        if (!value.is_string()) return invalid("ImportImageRequest header fields must be strings");
        headerFields[key] = value.get<std::string>();
    }
    if (!isValidAddress(*address)) return invalid("import address is no URL");

    const std::string target = unwrapProxyAddress(*address);
    // Only network addresses are fetched: a file address would copy local files into the page's reach.
    if (!isDownloadableAddress(target) || !RetainedImageSource::isValidContext(*context)) {
        reject(request, GeneralError::inputInvalid);
        return {};
    }
    m_imageLibrary->retainedImagesSource().downloadImage(target, headerFields, *context,
                                                         [request](Result<std::shared_ptr<Image>, ImageError> result) {
                                                             if (!result) return reportError(request, result.error());
                                                             request.fulfill(result.value()->json());
                                                         });
    return {};
}

HandlerResult PictureWebObject::retainImage(const WebRequest& request) {
    PP_DECODE_OR_RETURN(json, nlohmann::json, request);
    auto identifier = stringMember(json, "imageID");
    auto context = stringMember(json, "context");
    if (!identifier || !context) return invalid("RetainImageRequest cannot be decoded");
    if (!RetainedImageSource::isValidContext(*context)) {
        reject(request, GeneralError::inputInvalid);
        return {};
    }
    auto& retained = m_imageLibrary->retainedImagesSource();
    auto retainedAnswer = [request](Result<std::shared_ptr<Image>, ImageError> result) {
        if (!result) return reject(request, GeneralError::pictureReservationError);
        request.fulfill(true);
    };
    if (auto file = retained.imageURL(*identifier)) {
        retained.retain(std::make_shared<RetainedImage>(m_imageLibrary->context(), *identifier, *file), *context,
                        retainedAnswer);
        return {};
    }
    auto source = m_imageLibrary->platformLibrary().source(*identifier);
    if (!source) {
        request.reject(GeneralError::pictureNotExists);
        return {};
    }
    auto library = m_imageLibrary;
    source->image(*identifier, [request, library, context = *context,
                                retainedAnswer](Result<std::shared_ptr<Image>, ImageError> result) {
        if (!result) return request.reject(GeneralError::pictureNotExists);
        library->retainedImagesSource().retain(result.value(), context, retainedAnswer);
    });
    return {};
}

HandlerResult PictureWebObject::setRetainedImages(const WebRequest& request) {
    PP_DECODE_OR_RETURN(json, nlohmann::json, request);
    auto identifiers = stringArrayMember(json, "imageIDs");
    auto context = stringMember(json, "context");
    if (!identifiers || !context) return invalid("RetainMultipleImageRequest cannot be decoded");
    if (!RetainedImageSource::isValidContext(*context)) {
        reject(request, GeneralError::inputInvalid);
        return {};
    }
    m_imageLibrary->setRetained(
        *identifiers, *context,
        [request](int64_t position, int64_t total) {
            request.handleAdditional(nlohmann::json{{"files_retained", position}, {"total_files", total}});
        },
        [request](Result<void, ImageError> result) {
            if (!result) return reportError(request, result.error());
            request.fulfill(true);
        });
    return {};
}

HandlerResult PictureWebObject::releaseImage(const WebRequest& request) {
    PP_DECODE_OR_RETURN(json, nlohmann::json, request);
    auto identifier = stringMember(json, "imageID");
    auto context = stringMember(json, "context");
    if (!identifier || !context) return invalid("RetainImageRequest cannot be decoded");
    auto released = m_imageLibrary->retainedImagesSource().releaseImage(*identifier, *context);
    if (!released) {
        reportError(request, released.error());
        return {};
    }
    request.fulfill(true);
    return {};
}

HandlerResult PictureWebObject::getRetainedImageContexts(const WebRequest& request) {
    request.fulfill(m_imageLibrary->retainedImagesSource().contexts());
    return {};
}

HandlerResult PictureWebObject::getRetainedImageInfo(const WebRequest& request) {
    PP_DECODE_OR_RETURN(json, nlohmann::json, request);
    auto identifiers = stringArrayMember(json, "imageIDs");
    auto context = stringMember(json, "context");
    if (!identifiers || !context) return invalid("RetainMultipleImageRequest cannot be decoded");
    auto infos = m_imageLibrary->retainedImagesSource().retainedImageInfo(*identifiers, *context);
    if (!infos) {
        reportError(request, infos.error());
        return {};
    }
    request.fulfill(infos.value());
    return {};
}

HandlerResult PictureWebObject::presentOpenPanel(const WebRequest&) {
    m_imageLibrary->platformLibrary().fileSystemSource()->presentOpenPanel();
    return {};
}

HandlerResult PictureWebObject::removeFolder(const WebRequest& request) {
    PP_DECODE_OR_RETURN(identifier, std::string, request);
    withFolder(request, identifier, [request](std::shared_ptr<ImageFolder> folder) {
        auto removed = folder->remove();
        if (!removed) reportError(request, removed.error());
    });
    return {};
}

HandlerResult PictureWebObject::watchFolder(const WebRequest& request) {
    PP_DECODE_OR_RETURN(identifier, std::string, request);
    withFolder(request, identifier, [request](std::shared_ptr<ImageFolder> folder) {
        // The closure keeps the request, so the page's callbacks live as long as this watch.
        folder->watch([request](std::shared_ptr<ImageFolder> changed) { request.handleAdditional(changed->json()); });
    });
    return {};
}

}  // namespace pp
