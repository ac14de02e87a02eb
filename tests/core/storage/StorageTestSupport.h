#pragma once

// Fixtures shared by the storage tests: real SQLite files in temporary directories, built with
// the same schema script the bundles carry.

#include "core/storage/ApplicationBundleStorage.h"
#include "core/storage/BundleDatabaseBuilder.h"
#include "core/storage/FileSystemStorage.h"
#include "core/storage/UpdatedBundleStorage.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace pp::test {

inline std::filesystem::path schemaScript() {
    return std::filesystem::path(PP_SOURCE_DIR) / "src/core/storage/version1.sql";
}

inline void writeTextFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A web app directory with the given files (relative path → bytes).
inline void writeTree(const std::filesystem::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [path, bytes] : files) writeTextFile(root / path, bytes);
}

// A shipped bundle database made from files by the bundle database builder.
inline std::shared_ptr<ApplicationBundleStorage> makeApplicationBundle(
    const std::filesystem::path& directory, const std::map<std::string, std::string>& files) {
    const auto source = directory / "webapp-src";
    writeTree(source, files);
    std::filesystem::create_directories(source);
    const auto database = directory / "bundle.db";
    auto made = makeBundleDatabase(source, database, {schemaScript(), int64_t{1700000000}});
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    auto storage = ApplicationBundleStorage::open(database);
    EXPECT_TRUE(storage.ok()) << (storage.ok() ? "" : storage.error());
    return storage.ok() ? storage.value() : nullptr;
}

inline std::shared_ptr<UpdatedBundleStorage> makeUpdatedBundle(const std::filesystem::path& directory) {
    auto storage = UpdatedBundleStorage::open(directory, schemaScript());
    EXPECT_TRUE(storage.ok()) << (storage.ok() ? "" : storage.error());
    return storage.ok() ? storage.value() : nullptr;
}

// Runs a command line; answers its exit status.
inline int runCommand(const std::string& command) {
    return std::system(command.c_str());
}

inline bool havePython() {
    return runCommand("command -v python3 >/dev/null 2>&1") == 0;
}

}  // namespace pp::test
