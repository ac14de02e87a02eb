// File maps as the update server (or anyone between) may send them: decoding never crashes, a
// decoded map survives its own encoding, and the one-pass comparison agrees with the two-step one.

#include "core/update/FileMap.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace pp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    auto strict = parseFileMap(json, DuplicatePaths::reject);
    auto lenient = parseFileMap(json, DuplicatePaths::keepLast);
    if (strict.ok() && !lenient.ok()) std::abort();
    if (!lenient.ok()) return 0;

    const std::string encoded = encodeFileMap(lenient.value());
    auto again = parseFileMap(encoded, DuplicatePaths::keepLast);
    if (!again.ok() || again.value().entries().size() != lenient.value().entries().size()) std::abort();

    const FileMapIndex installed(std::move(lenient).value());
    auto onePass = differenceFrom(json, installed);
    if (onePass.ok() != strict.ok()) std::abort();
    if (strict.ok()) {
        const FileMapDifference twoSteps = difference(strict.value(), installed);
        if (twoSteps.missingSize != onePass.value().missingSize ||
            twoSteps.pathsToDelete != onePass.value().pathsToDelete) {
            std::abort();
        }
    }
    return 0;
}
