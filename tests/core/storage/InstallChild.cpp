// Installs one update package into the update storage of a folder and exits: the process that the
// crash-consistency test kills midway.
//
//     pp-install-child <update folder> <schema script> <package> <file map text> [deleted path...]

#include "core/storage/UpdatedBundleStorage.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <update folder> <schema script> <package> <file map text> [deleted...]\n",
                     argv[0]);
        return 2;
    }
    auto storage = pp::UpdatedBundleStorage::open(argv[1], argv[2]);
    if (!storage) {
        std::fprintf(stderr, "%s\n", storage.error().c_str());
        return 2;
    }
    const std::vector<std::string> deletions(argv + 5, argv + argc);
    auto installed = storage.value()->install(argv[3], {}, "ovk-filemap.json", deletions, argv[4]);
    return installed ? 0 : 1;
}
