#pragma once

// The body of a request as the local server read it. A small body is held in memory, within a
// budget that all requests share; any other body goes to an unnamed temporary file while it
// arrives, so that large bodies, or many at once, never sit in memory. Copies share the bytes or
// the file.
//
// Threads: any. A body does not change after the server made it.

#include "base/FileDescriptor.h"
#include "base/Result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pp {

// The bytes of request bodies that may be held in memory at once, across all requests.
class RequestBodyBudget {
public:
    explicit RequestBodyBudget(std::uint64_t limit) : m_limit(limit) {}

    // Takes `size` bytes of the budget; false (and nothing taken) when they do not fit.
    bool reserve(std::uint64_t size);
    void release(std::uint64_t size);
    std::uint64_t used() const { return m_used.load(); }

private:
    const std::uint64_t m_limit;
    std::atomic<std::uint64_t> m_used{0};
};

// A share of a budget, given back when the holder goes.
class BodyReservation {
public:
    BodyReservation() = default;
    BodyReservation(std::shared_ptr<RequestBodyBudget> budget, std::uint64_t size)
        : m_budget(std::move(budget)), m_size(size) {}
    BodyReservation(BodyReservation&& other) noexcept
        : m_budget(std::move(other.m_budget)), m_size(std::exchange(other.m_size, 0)) {}
    BodyReservation& operator=(BodyReservation&& other) noexcept;
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;
    ~BodyReservation();

private:
    std::shared_ptr<RequestBodyBudget> m_budget;
    std::uint64_t m_size = 0;
};

class RequestBody {
public:
    RequestBody() = default;
    // Bytes in memory. Implicit, so that a text is a body wherever one is expected.
    RequestBody(std::string bytes);  // NOLINT(google-explicit-constructor)
    // Bytes in memory that hold a share of a budget until the last copy is gone.
    static RequestBody reserved(std::string bytes, BodyReservation reservation);
    // `size` bytes at the start of an open file (read with pread: copies share its offset).
    static RequestBody inFile(FileDescriptor file, std::uint64_t size);

    std::uint64_t size() const { return m_size; }
    bool isInFile() const { return m_file != nullptr; }
    // The bytes of a body in memory; empty for a body in a file.
    std::string_view bytes() const;
    // Writes the whole body to `descriptor` at its current position, a piece at a time.
    Result<void, int> writeTo(int descriptor) const;
    // A descriptor of its own that reads the body from its start (a body in memory has none: EINVAL).
    Result<FileDescriptor, int> openForReading() const;
    // The whole body in memory (a file is read); none when it cannot be read.
    std::optional<std::string> readAll() const;

private:
    std::shared_ptr<const std::string> m_bytes;
    std::shared_ptr<const FileDescriptor> m_file;
    std::uint64_t m_size = 0;
};

// Compares the body's bytes.
bool operator==(const RequestBody& body, std::string_view bytes);

// A file in `directory` (the system's temporary directory when empty) without a name, readable
// and writable through the descriptor only, and gone with its last descriptor. Fails with errno.
Result<FileDescriptor, int> createUnnamedFile(const std::filesystem::path& directory);

}  // namespace pp
