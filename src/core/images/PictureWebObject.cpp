/*
 * Answers the page's "picture" calls. The constructor binds each call name to a handler. Handlers
 * decode the JSON argument and reply through a Responder, either at once or from a completion.
 * Decoding failures are returned from the handler as a bridge failure. Lookup, context and library
 * failures reject the responder, most of them through reportError, which logs the failure and
 * posts the rejection to the main queue. Image loads check the retained copies first, then the
 * platform source that owns the identifier, and serve a rendition from its cache file or render
 * one into it.
 */
#include "core/images/PictureWebObject.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "core/bridge/FunctionBinder.h"
#include "core/common/LocalURL.h"
#include "core/images/ImageFileProperties.h"
#include "core/images/ImageLibraryContext.h"

#include <glib.h>

#include <cmath>
#include <future>
#include <limits>

namespace pp {
namespace {

// Marks a request without a size; unscaled loads always pass this value on to cacheURL and the
// renderers.
constexpr int64_t kNoSize = std::numeric_limits<int64_t>::max();

// Builds the handler's own failure result for arguments that cannot be decoded; unlike reject, it
// does not answer through the responder.
HandlerResult invalid(std::string description) {
    return HandlerResult(fail(BridgeFailure{std::move(description)}));
}

// The decoded argument of the four load calls; size stays kNoSize when the member is absent, null
// or ignored.
struct LoadImageRequest {
    std::string imageID;
    KeepPng keepPng = KeepPng::no;
    int64_t size = kNoSize;
};

// "size" is truncated toward zero; it must then be a positive signed 64-bit integer.
std::optional<int64_t> decodeSize(const nlohmann::json& value) {
    // Unsigned integers must be nonzero and fit int64; signed ones must be positive. Example: 0
    // and -5 fail, 2^63 given as an unsigned value fails, and 9223372036854775807 passes.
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
        // Example: 3.9 truncates to 3 and passes; 0.7 truncates to 0 and fails; -2.5 becomes -2
        // and fails; NaN and infinities fail the finiteness test.
        const double number = std::trunc(value.get<double>());
        // 2^63 is the first double beyond the signed 64-bit range.
        if (!std::isfinite(number) || number < 1 || number >= 9223372036854775808.0) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    // Strings, booleans, objects and arrays are never a size.
    return std::nullopt;
}

// Lets unscaled loads skip the size member, so any value there, even one that would not decode, is
// accepted.
enum class SizeMember { read, ignored };

// imageID must be a string and keepPng a boolean, both required. When size is read, null counts as
// absent, but any other value that decodeSize refuses fails the whole request.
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

// A non-object argument, an absent member or a member of another type all give nullopt, which
// callers treat as an undecodable request.
std::optional<std::string> stringMember(const nlohmann::json& json, const char* key) {
    if (!json.is_object()) return std::nullopt;
    auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// One non-string element rejects the whole array; an empty array is accepted and yields an empty
// vector.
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

// True only for http or https, compared without regard to case, with a non-empty host; a missing
// scheme is compared as empty text and fails.
bool isDownloadableAddress(const std::string& address) {
    const GUriPtr uri = parseUri(address.c_str(), G_URI_FLAGS_NONE);
    if (!uri) return false;
    const std::string scheme = g_uri_get_scheme(uri.get()) ? g_uri_get_scheme(uri.get()) : "";
    const bool hasHost = g_uri_get_host(uri.get()) && *g_uri_get_host(uri.get());
    return (g_ascii_strcasecmp(scheme.c_str(), "http") == 0 || g_ascii_strcasecmp(scheme.c_str(), "https") == 0) &&
           hasHost;
}

// Only asks whether the text parses as a URI, so any scheme passes here; importImage narrows the
// scheme after unwrapping.
bool isValidAddress(const std::string& address) {
    return parseUri(address.c_str(), G_URI_FLAGS_NONE) != nullptr;
}

// Wraps a bare bridge code in an ImageError so it is logged and posted like any other failure.
void reject(const Responder& responder, GeneralError error) {
    reportError(responder, ImageError::of(error));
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
    // Below eight items a second thread is not used. From eight up, the first half is described on
    // a std::async thread while this thread does the second half, and the first half is joined
    // before the second is appended, which keeps item order. Example: 9 items give half 4, so
    // items 0 to 3 go to the other thread and items 4 to 8 are done here.
    if (items.size() < 8) {
        encoded = describe(0, items.size());
    } else {
        auto firstHalf = std::async(std::launch::async, describe, 0, half);
        auto secondHalf = describe(half, items.size());
        encoded = firstHalf.get();
        for (auto& item : secondHalf) encoded.push_back(std::move(item));
    }
    // The reply pairs the described items with the response's flags.
    return nlohmann::json{{"items", std::move(encoded)}, {"flags", toJson(response.flags)}};
}

}  // namespace

void reportError(const Responder& responder, const ImageError& error) {
    // The code is taken out of the error before posting, so the posted closure holds only that
    // code and a copy of the responder.
    log::error("picture: {}", error.description());
    const GeneralError code = error.bridgeError();
    mainqueue::post([responder, code] { responder.reject(code); });
}

std::string unwrapProxyAddress(const std::string& address) {
    // Addresses that lack the marker text, or have it without the trailing slash, come back
    // unchanged.
    if (address.find("__veq_proxy") == std::string::npos) return address;
    static constexpr std::string_view kMarker = "__veq_proxy/";
    const size_t first = address.find(kMarker);
    if (first == std::string::npos) return address;
    const size_t start = first + kMarker.size();
    // The text after the first marker, up to a second marker or the end, becomes the host and path
    // of an https address. Everything before the first marker, including the original scheme and
    // port, is dropped.
    const size_t next = address.find(kMarker, start);
    return "https://" + address.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

// The work queue has one thread, so root collection and listing starts run one at a time in the
// order they were queued.
PictureWebObject::PictureWebObject(std::shared_ptr<ImageLibrary> imageLibrary)
    : m_imageLibrary(std::move(imageLibrary)), m_workQueue(std::make_unique<WorkPool>(1)) {
    // Makes one handler per load kind, so the four load names share load and differ only in the
    // kind they pass.
    auto bindLoad = [this](LoadKind kind) {
        return [this, kind](nlohmann::json json, const Responder& responder) { return load(json, responder, kind); };
    };
    // Each string is a call name the page uses, so renaming one changes the page-facing interface.
    FunctionBinder(*this, m_functions)
        .bind("getRootFolders", &PictureWebObject::getRootFolders)
        .bind("getPictureCount", &PictureWebObject::getPictureCount)
        .bind("getItems", &PictureWebObject::getItems)
        .bind("loadImage", bindLoad(LoadKind::preview))
        .bind("loadScaledImage", bindLoad(LoadKind::scaled))
        .bind("loadScaledImageWithExtendedData", bindLoad(LoadKind::scaledWithExtendedData))
        .bind("loadUnscaledImage", bindLoad(LoadKind::unscaled))
        .bind("checkImage", &PictureWebObject::checkImage)
        .bind("importImage", &PictureWebObject::importImage)
        .bind("retainImage", &PictureWebObject::retainImage)
        .bind("setRetainedImages", &PictureWebObject::setRetainedImages)
        .bind("releaseImage", &PictureWebObject::releaseImage)
        .bind("getRetainedImageContexts", &PictureWebObject::getRetainedImageContexts)
        .bind("getRetainedImageInfo", &PictureWebObject::getRetainedImageInfo)
        .bind("presentOpenPanel", &PictureWebObject::presentOpenPanel)
        .bind("removeFolder", &PictureWebObject::removeFolder)
        .bind("watchFolder", &PictureWebObject::watchFolder);
}

HandlerResult PictureWebObject::getRootFolders(const Responder& responder) {
    auto library = m_imageLibrary;
    // Collection runs on the work queue because the platform library's rootItems waits for each
    // source in turn and would block the calling thread.
    m_workQueue->async([library, responder] {
        library->platformLibrary().rootItems([&responder](Result<ImageItemsResponse, ImageError> result) {
            if (!result) return reportError(responder, result.error());
            // Only the items reach the page here; unlike getItems, the slice's flags are not sent.
            nlohmann::json folders = nlohmann::json::array();
            for (const auto& item : result.value().items) folders.push_back(toJson(item));
            responder.fulfill(folders);
        });
    });
    return {};
}

void PictureWebObject::withFolder(const Responder& responder, const std::string& identifier,
                                  std::function<void(std::shared_ptr<ImageFolder>)> next) {
    // An identifier no source claims is rejected at once with inputInvalid, a failed folder lookup
    // goes through reportError, and only a found folder reaches next.
    auto source = m_imageLibrary->platformLibrary().source(identifier);
    if (!source) return reject(responder, GeneralError::inputInvalid);
    source->folder(identifier,
                   [responder, next = std::move(next)](Result<std::shared_ptr<ImageFolder>, ImageError> result) {
                       if (!result) return reportError(responder, result.error());
                       next(result.value());
                   });
}

HandlerResult PictureWebObject::getPictureCount(std::string identifier, const Responder& responder) {
    withFolder(responder, identifier, [responder](std::shared_ptr<ImageFolder> folder) {
        // The count has no failure path: whatever pictureCount reports fulfills the call.
        folder->pictureCount([responder](int64_t count) { responder.fulfill(count); });
    });
    return {};
}

HandlerResult PictureWebObject::getItems(std::string identifier, const Responder& responder) {
    // The folder lookup and the listing start both run on the serial work queue, so listings begin
    // in the order the page asked for them.
    m_workQueue->async([this, responder, identifier] {
        withFolder(responder, identifier, [responder](std::shared_ptr<ImageFolder> folder) {
            folder->items([responder](ImageItemsResponse response) {
                // Encoded off the main thread (it reads picture headers), answered in order from the
                // main queue.
                auto json = encodeSlice(response);
                mainqueue::post([responder, json = std::move(json)] { responder.fulfill(json); });
            });
        });
    });
    return {};
}

HandlerResult PictureWebObject::load(nlohmann::json json, const Responder& responder, LoadKind kind) {
    // Unscaled loads decode without the size member and then force kNoSize, so a size sent with
    // them has no effect.
    auto decoded = decodeLoadImageRequest(json, kind == LoadKind::unscaled ? SizeMember::ignored : SizeMember::read);
    if (!decoded) return invalid("LoadImageRequest cannot be decoded");
    const int64_t size = kind == LoadKind::unscaled ? kNoSize : decoded->size;
    const auto& identifier = decoded->imageID;

    auto& retained = m_imageLibrary->retainedImagesSource();
    // Retained copies are checked before the platform sources, so an identifier that has a private
    // copy is loaded from that copy.
    if (auto file = retained.imageURL(identifier)) {
        loadPicture(responder, std::make_shared<RetainedImage>(m_imageLibrary->context(), identifier, *file), kind,
                    size, decoded->keepPng);
        return {};
    }
    // The source is chosen by the identifier's prefix; when none matches, the request is invalid
    // rather than a missing picture.
    auto source = m_imageLibrary->platformLibrary().source(identifier);
    if (!source) {
        reject(responder, GeneralError::inputInvalid);
        return {};
    }
    // Copied out so the completion holds the value itself, not a reference into decoded.
    const KeepPng keepPng = decoded->keepPng;
    source->image(identifier,
                  [this, responder, kind, size, keepPng](Result<std::shared_ptr<Image>, ImageError> result) {
                      if (!result) return reportError(responder, result.error());
                      loadPicture(responder, result.value(), kind, size, keepPng);
                  });
    return {};
}

void PictureWebObject::loadPicture(const Responder& responder, std::shared_ptr<Image> image, LoadKind kind,
                                   int64_t size, KeepPng keepPng) {
    // Only the preview kind asks for preview quality; scaled, extended-data and unscaled loads all
    // ask for high quality and differ in size and in the answer they send.
    const auto quality = kind == LoadKind::preview ? RenditionQuality::preview : RenditionQuality::high;
    // The cache location is asked for with size, quality and keepPng; if none can be given, the
    // load ends with that error.
    auto cacheFile = image->cacheURL(size, quality, keepPng);
    if (!cacheFile) return reportError(responder, cacheFile.error());

    // Plain loads answer with the rendition's local address. The extended kind reads the file's
    // properties and answers an object whose key order ordered_json keeps.
    auto answer = [responder, kind](const std::filesystem::path& file) {
        if (kind != LoadKind::scaledWithExtendedData) return responder.fulfill(LocalURL{file});
        const auto properties = ImageFileProperties::of(file);
        responder.fulfill(nlohmann::ordered_json{{"url", LocalURL{file}.text()},
                                                 {"checksum", properties.checksum},
                                                 {"resizedWidth", properties.pixelWidth},
                                                 {"resizedHeight", properties.pixelHeight},
                                                 {"uploadSize", properties.byteSize}});
    };
    std::error_code error;
    // An error from the existence test counts as a miss, so the rendition is made again.
    if (std::filesystem::exists(cacheFile.value(), error)) {
        log::debug("Rendition answered from the cache: {}", cacheFile.value().string());
        // Extended data reads the whole rendition for its checksum; for a large rendition that is
        // longer than a frame, so it is read on the worker pool like a fresh rendition's.
        if (kind == LoadKind::scaledWithExtendedData) {
            m_imageLibrary->context()->workPool()->async([answer, file = cacheFile.value()] { answer(file); });
            return;
        }
        return answer(cacheFile.value());
    }

    // Render failures go through reportError; a success answers exactly as a cache hit does, on
    // whichever thread the renderer completes on.
    auto rendered = [responder, answer](Result<std::filesystem::path, ImageError> result) {
        if (!result) return reportError(responder, result.error());
        answer(result.value());
    };
    // Unscaled loads also take the scaled renderer, with kNoSize.
    if (quality == RenditionQuality::preview) {
        image->renderPreview(size, cacheFile.value(), keepPng, rendered);
    } else {
        image->renderScaled(size, cacheFile.value(), keepPng, rendered);
    }
}

HandlerResult PictureWebObject::checkImage(std::string identifier, const Responder& responder) {
    // A retained copy answers true without asking any source.
    if (m_imageLibrary->retainedImagesSource().imageURL(identifier)) {
        responder.fulfill(true);
        return {};
    }
    auto source = m_imageLibrary->platformLibrary().source(identifier);
    if (!source) {
        reject(responder, GeneralError::inputInvalid);
        return {};
    }
    // Otherwise the answer is true only once the owning source finds the image; a failed lookup
    // rejects with that error.
    source->image(identifier, [responder](Result<std::shared_ptr<Image>, ImageError> result) {
        if (!result) return reportError(responder, result.error());
        responder.fulfill(true);
    });
    return {};
}

HandlerResult PictureWebObject::importImage(nlohmann::json json, const Responder& responder) {
    auto address = stringMember(json, "url");
    auto context = stringMember(json, "context");
    // headerFields must be present and be an object, even when empty, and each value must be a
    // string, or the request cannot be decoded.
    auto headers = json.is_object() ? json.find("headerFields") : json.end();
    if (!address || !context || headers == json.end() || !headers->is_object()) {
        return invalid("ImportImageRequest cannot be decoded");
    }
    std::map<std::string, std::string> headerFields;
    for (const auto& [key, value] : headers->items()) {
        if (!value.is_string()) return invalid("ImportImageRequest header fields must be strings");
        headerFields[key] = value.get<std::string>();
    }
    // The raw address must parse before it is unwrapped; after unwrapping, it must be http or
    // https with a host.
    if (!isValidAddress(*address)) return invalid("import address is no URL");

    const std::string target = unwrapProxyAddress(*address);
    // Only network addresses are fetched: a file address would copy local files into the page's reach.
    if (!isDownloadableAddress(target) || !RetainedImageSource::isValidContext(*context)) {
        reject(responder, GeneralError::inputInvalid);
        return {};
    }
    // Downloads into the given context and answers with the new image's JSON.
    m_imageLibrary->retainedImagesSource().downloadImage(
        target, headerFields, *context, [responder](Result<std::shared_ptr<Image>, ImageError> result) {
            if (!result) return reportError(responder, result.error());
            responder.fulfill(result.value()->json());
        });
    return {};
}

HandlerResult PictureWebObject::retainImage(nlohmann::json json, const Responder& responder) {
    auto identifier = stringMember(json, "imageID");
    auto context = stringMember(json, "context");
    if (!identifier || !context) return invalid("RetainImageRequest cannot be decoded");
    if (!RetainedImageSource::isValidContext(*context)) {
        reject(responder, GeneralError::inputInvalid);
        return {};
    }
    auto& retained = m_imageLibrary->retainedImagesSource();
    auto retainedAnswer = [responder](Result<std::shared_ptr<Image>, ImageError> result) {
        // Any failure while retaining becomes pictureReservationError, whatever its cause.
        if (!result) return reject(responder, GeneralError::pictureReservationError);
        responder.fulfill(true);
    };
    // A picture already retained in some context is wrapped from that copy, so retaining it here
    // links that same file into this context.
    if (auto file = retained.imageURL(*identifier)) {
        retained.retain(std::make_shared<RetainedImage>(m_imageLibrary->context(), *identifier, *file), *context,
                        retainedAnswer);
        return {};
    }
    // An identifier no source owns, or one its source cannot find, becomes pictureNotExists; these
    // rejections call the responder directly rather than going through reportError.
    auto source = m_imageLibrary->platformLibrary().source(*identifier);
    if (!source) {
        responder.reject(GeneralError::pictureNotExists);
        return {};
    }
    auto library = m_imageLibrary;
    source->image(*identifier, [responder, library, context = *context,
                                retainedAnswer](Result<std::shared_ptr<Image>, ImageError> result) {
        if (!result) return responder.reject(GeneralError::pictureNotExists);
        library->retainedImagesSource().retain(result.value(), context, retainedAnswer);
    });
    return {};
}

HandlerResult PictureWebObject::setRetainedImages(nlohmann::json json, const Responder& responder) {
    auto identifiers = stringArrayMember(json, "imageIDs");
    auto context = stringMember(json, "context");
    if (!identifiers || !context) return invalid("RetainMultipleImageRequest cannot be decoded");
    if (!RetainedImageSource::isValidContext(*context)) {
        reject(responder, GeneralError::inputInvalid);
        return {};
    }
    // Progress is sent as notifications carrying files_retained and total_files; the final answer
    // is true or the library's error.
    m_imageLibrary->setRetained(
        *identifiers, *context,
        [responder](int64_t position, int64_t total) {
            responder.notify(nlohmann::json{{"files_retained", position}, {"total_files", total}});
        },
        [responder](Result<void, ImageError> result) {
            if (!result) return reportError(responder, result.error());
            responder.fulfill(true);
        });
    return {};
}

HandlerResult PictureWebObject::releaseImage(nlohmann::json json, const Responder& responder) {
    auto identifier = stringMember(json, "imageID");
    auto context = stringMember(json, "context");
    if (!identifier || !context) return invalid("RetainImageRequest cannot be decoded");
    // Releasing is synchronous, so the answer is sent before the handler returns.
    auto released = m_imageLibrary->retainedImagesSource().releaseImage(*identifier, *context);
    if (!released) {
        reportError(responder, released.error());
        return {};
    }
    responder.fulfill(true);
    return {};
}

HandlerResult PictureWebObject::getRetainedImageContexts(const Responder& responder) {
    // Answers with every non-hidden entry name under the retained base directory.
    responder.fulfill(m_imageLibrary->retainedImagesSource().contexts());
    return {};
}

HandlerResult PictureWebObject::getRetainedImageInfo(nlohmann::json json, const Responder& responder) {
    auto identifiers = stringArrayMember(json, "imageIDs");
    auto context = stringMember(json, "context");
    if (!identifiers || !context) return invalid("RetainMultipleImageRequest cannot be decoded");
    // An invalid context fails the whole call; otherwise each identifier gets an entry with its
    // existence flag.
    auto infos = m_imageLibrary->retainedImagesSource().retainedImageInfo(*identifiers, *context);
    if (!infos) {
        reportError(responder, infos.error());
        return {};
    }
    responder.fulfill(infos.value());
    return {};
}

// Takes no responder: the call returns at once, and nothing here answers it.
HandlerResult PictureWebObject::presentOpenPanel() {
    m_imageLibrary->platformLibrary().fileSystemSource()->presentOpenPanel();
    return {};
}

HandlerResult PictureWebObject::removeFolder(std::string identifier, const Responder& responder) {
    withFolder(responder, identifier, [responder](std::shared_ptr<ImageFolder> folder) {
        // Runs on whichever thread the folder lookup completes on; only a failed removal sends an
        // answer.
        auto removed = folder->remove();
        if (!removed) reportError(responder, removed.error());
    });
    return {};
}

HandlerResult PictureWebObject::watchFolder(std::string identifier, const Responder& responder) {
    // Every change the folder reports is sent to the page as a notification with the changed
    // folder's JSON.
    withFolder(responder, identifier, [responder](std::shared_ptr<ImageFolder> folder) {
        // The closure keeps the responder, so the page's callbacks live as long as this watch.
        folder->watch([responder](std::shared_ptr<ImageFolder> changed) { responder.notify(changed->json()); });
    });
    return {};
}

}  // namespace pp
