/*
 * Walks the web application directory, skips hidden entries and a top-level file that already has
 * the file map's name, and writes every other file and directory as rows of a new SQLite database
 * through DatabaseQueue and DatabaseStorage. All rows and the generated file map are written in
 * one transaction on a ".partial" file beside the output. Any failure inside the transaction rolls
 * it back, closes the connection and deletes that file. A completed database is renamed over the
 * output. The file map lists every file, empty ones included, but empty files get no content row.
 */
#include "core/storage/BundleDatabaseBuilder.h"

#include "base/FileRead.h"
#include "base/Log.h"
#include "base/Text.h"
#include "core/storage/DatabaseStorage.h"

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

namespace pp {
namespace {

// Checks each component of the relative path, so a file inside a hidden directory counts as
// hidden: "js/.cache/a.js" is hidden because of ".cache". The "." and ".." components are not
// treated as hidden names.
bool isHidden(const std::filesystem::path& relative) {
    for (const auto& component : relative) {
        const std::string name = component.string();
        if (!name.empty() && name.front() == '.' && name != "." && name != "..") return true;
    }
    return false;
}

// Seconds since 1970 from stat(); 0 when stat fails, so such a file adds nothing to the newest
// time and its map entry shows 0.
int64_t modificationTime(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    return static_cast<int64_t>(info.st_mtime);
}

}  // namespace

Result<BundleDatabaseSummary, std::string> makeBundleDatabase(const std::filesystem::path& webappDirectory,
                                                              const std::filesystem::path& output,
                                                              const BundleDatabaseOptions& options) {
    std::error_code error;
    if (!std::filesystem::is_directory(webappDirectory, error)) {
        return fail("the web application directory " + webappDirectory.string() + " does not exist");
    }
    if (!std::filesystem::is_regular_file(options.schemaScript, error)) {
        return fail("the schema script " + options.schemaScript.string() + " does not exist");
    }

    std::vector<std::string> files;
    std::set<std::string> directories;
    std::filesystem::recursive_directory_iterator iterator(webappDirectory, error);
    if (error) return fail("cannot list " + webappDirectory.string() + ": " + error.message());
    // Advances with the error_code overload so a listing failure becomes a failed result instead
    // of an exception.
    for (const std::filesystem::recursive_directory_iterator end; iterator != end; iterator.increment(error)) {
        if (error) return fail("cannot list " + webappDirectory.string() + ": " + error.message());
        const auto relative = iterator->path().lexically_relative(webappDirectory);
        if (isHidden(relative)) {
            // Stops the walk from descending into a hidden directory; its contents would be
            // skipped anyway, but they are never listed.
            if (iterator->is_directory(error)) iterator.disable_recursion_pending();
            continue;
        }
        const std::string name = relative.generic_string();
        if (iterator->is_directory(error)) {
            directories.insert(name);
        } else if (iterator->is_regular_file(error) && name != kFileMapName) {
            files.push_back(name);
        }
    }
    // The map entries are pushed in this order, which keeps them sorted by path; the std::set
    // already keeps the directories sorted.
    std::sort(files.begin(), files.end());

    // A bare file name such as "bundle.db" has an empty parent, so the current directory is used.
    std::filesystem::create_directories(output.parent_path().empty() ? "." : output.parent_path(), error);
    const std::filesystem::path temporary = output.string() + ".partial";
    // Clears a ".partial" file left by an earlier build, so the new database starts empty.
    std::filesystem::remove(temporary, error);
    auto cleanUp = [&] { std::filesystem::remove(temporary, error); };

    BundleDatabaseSummary summary;
    {
        auto queue = DatabaseQueue::open(temporary, Database::Mode::readWriteCreate);
        if (!queue) return fail(queue.error());
        if (auto prepared = DatabaseStorage::prepareDatabase(*queue.value(), options.schemaScript); !prepared) {
            cleanUp();
            return fail("cannot create the tables: " + prepared.error());
        }

        std::string failure;
        nlohmann::json entries = nlohmann::json::array();
        int64_t newest = 0;
        // Each `return stop(...)` ends the block early and marks the transaction for rollback; the
        // reason is then read after inTransaction returns.
        queue.value()->inTransaction([&](Database& database, DatabaseQueue::Rollback& rollback) {
            DatabaseStorage::RowWriter writer(database);
            auto stop = [&](std::string reason) {
                failure = std::move(reason);
                rollback = DatabaseQueue::Rollback::yes;
            };
            for (const auto& name : files) {
                const auto path = webappDirectory / name;
                auto bytes = readFile(path);
                if (!bytes) return stop("cannot read " + path.string());
                const auto key = DatabaseStorage::normalizedURL(name);
                if (!key) return stop("no key for " + name);
                if (*key != name) {
                    log::warning("{} is stored under the key \"{}\" (its name holds percent-escapes)", name, *key);
                }
                const int64_t modified = modificationTime(path);
                newest = std::max(newest, modified);
                entries.push_back({{"path", *key},
                                   {"md5", hashedKey(*bytes)},
                                   {"ts", modified},
                                   {"size", static_cast<int64_t>(bytes->size())}});
                // Bytes count every file, but files count only stored rows: files of 10, 0 and 5
                // bytes give bytes 15, files 2 and three map entries.
                summary.bytes += bytes->size();
                // Empty files have no row, as with every write of empty content.
                if (bytes->empty()) continue;
                if (auto written = writer.writeFile(DatabaseStorage::storedFile(*key, *bytes)); !written) {
                    return stop("cannot store " + name + ": " + written.error());
                }
                ++summary.files;
            }
            for (const auto& directory : directories) {
                const auto key = DatabaseStorage::normalizedURL(directory);
                // A directory without a key is skipped silently, unlike a file, which stops the
                // whole build.
                if (!key) continue;
                if (auto written = writer.writeDirectory(*key); !written) {
                    return stop("cannot store the directory " + directory + ": " + written.error());
                }
                ++summary.directories;
            }
            // With no timestamp given and no files, newest stays 0 and the map's "ts" is 0.
            nlohmann::json fileMap = {{"ts", options.timestamp.value_or(newest)}, {"files", entries}};
            const std::string fileMapText = fileMap.dump();
            if (auto written = writer.writeFile(DatabaseStorage::storedFile(kFileMapName, fileMapText)); !written) {
                return stop("cannot store the file map: " + written.error());
            }
        });
        if (!failure.empty()) {
            // Closes the connection before the temporary file is removed.
            queue.value().reset();
            cleanUp();
            return fail(failure);
        }
    }
    // Replaces any existing output in one step, so readers see either the old or the new database.
    std::filesystem::rename(temporary, output, error);
    if (error) {
        cleanUp();
        return fail("cannot move the database to " + output.string() + ": " + error.message());
    }
    return summary;
}

}  // namespace pp
