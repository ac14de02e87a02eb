// Reads a Shotwell library again and again, the way the photo catalogue source does, until the
// file STOP exists; prints how many reads succeeded, were put off (Shotwell was writing) or
// failed. Used by shotwell_import_undisturbed.sh while the real Shotwell imports.
//
// Usage: shotwell_probe PHOTO_DB SCRATCH_DIR STOP

#include "core/catalogues/ShotwellLibrary.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: shotwell_probe PHOTO_DB SCRATCH_DIR STOP\n");
        return 2;
    }
    pp::ShotwellLibrary library(argv[1], argv[2]);
    int read = 0, busy = 0, missing = 0, failed = 0;
    size_t pictures = 0;
    while (!std::filesystem::exists(argv[3])) {
        auto result = library.read();
        if (result) {
            ++read;
            pictures = result.value()->pictures.size();
        } else if (result.error() == pp::PhotoCatalogueReadError::busy) {
            ++busy;
        } else if (result.error() == pp::PhotoCatalogueReadError::missing) {
            ++missing;
        } else {
            ++failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("read %d busy %d missing %d failed %d pictures %zu\n", read, busy, missing, failed, pictures);
    return 0;
}
