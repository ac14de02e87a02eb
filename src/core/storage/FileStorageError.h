#pragma once

// The storages' error enumeration. Its raw values are its own: `inputInvalid` is 11 here, while
// the bridge's GeneralError uses 12. A storage error that reaches the page keeps its raw value.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace pp {

enum class FileStorageError : int {
    noError = 0,
    defaultError = 1,
    unknownError = 5,
    inputMissing = 10,
    inputInvalid = 11,
    versionMismatch = 20,
    fileNotFound = 100,
    fileExists = 101,
    fileIO = 110,
};

constexpr int rawValue(FileStorageError error) {
    return static_cast<int>(error);
}

// None for a raw value that is not a case of the enumeration.
std::optional<FileStorageError> fileStorageErrorFromRawValue(int raw);

// The case's name ("fileNotFound"), for log lines.
std::string describe(FileStorageError error);

// The JSON form is the bare raw value.
inline void to_json(nlohmann::json& json, FileStorageError error) {
    json = rawValue(error);
}

// What a storage operation reports: a storage error, or another failure (SQLite, the file
// system) that callers must not mistake for one.
struct StorageError {
    enum class Kind { storage, other };

    Kind kind = Kind::storage;
    FileStorageError code = FileStorageError::defaultError;  // meaningful for Kind::storage
    std::string message;

    static StorageError storage(FileStorageError code, std::string message = {}) {
        return {Kind::storage, code, std::move(message)};
    }
    static StorageError other(std::string message) {
        return {Kind::other, FileStorageError::defaultError, std::move(message)};
    }
    bool is(FileStorageError error) const { return kind == Kind::storage && code == error; }
    std::string text() const;
};

}  // namespace pp
