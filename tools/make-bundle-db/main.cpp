// pp-make-bundle-db: builds the web application database of a bundle from a directory of web
// application files.
//
//   pp-make-bundle-db <webapp dir> <out bundle.db> [--schema version1.sql] [--timestamp N]

#include "core/storage/BundleDatabaseBuilder.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Prints the synopsis to standard error; exit status 2 marks a command-line mistake, while 1 is
// kept for a failed build.
int usage() {
    std::fprintf(stderr,
                 "usage: pp-make-bundle-db <webapp dir> <out bundle.db> [--schema version1.sql] [--timestamp N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string positional[2];
    int positionalCount = 0;
    pp::BundleDatabaseOptions options;
    options.schemaScript = PP_DEFAULT_SCHEMA_SCRIPT;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // When an option is last and lacks its value, it falls through to the folder check and,
        // starting with a dash, ends in usage.
        if (argument == "--schema" && i + 1 < argc) {
            options.schemaScript = argv[++i];
        } else if (argument == "--timestamp" && i + 1 < argc) {
            char* end = nullptr;
            const long long value = std::strtoll(argv[++i], &end, 10);
            // A value such as 12x leaves end pointing at the x, so it ends in usage instead of
            // being read as 12.
            if (!end || *end != '\0') return usage();
            options.timestamp = value;
        } else if ((argument.empty() || argument.front() != '-') && positionalCount < 2) {
            positional[positionalCount++] = argument;
        } else {
            // An unknown option or a third folder.
            return usage();
        }
    }
    if (positionalCount != 2) return usage();
    // On failure the builder's error text is printed and the exit status is 1.
    auto made = pp::makeBundleDatabase(positional[0], positional[1], options);
    if (!made) {
        std::fprintf(stderr, "pp-make-bundle-db: %s\n", made.error().c_str());
        return 1;
    }
    std::printf("pp-make-bundle-db: %s: %zu files, %zu directories, %llu bytes\n", positional[1].c_str(),
                made.value().files, made.value().directories, static_cast<unsigned long long>(made.value().bytes));
    return 0;
}
