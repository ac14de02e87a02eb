/*
 * Keeps the settings as one JSON object in memory, loaded once by the constructor and guarded by
 * m_mutex. Every setter and remove changes the object and then rewrites the whole file, indented
 * by two, through writeFileAtomically while still holding the lock. Concurrent writes therefore
 * reach the disk in the order they took the lock. Readers coerce mismatched types instead of
 * failing.
 */
#include "base/Settings.h"

#include "base/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace pp {

bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    // The temporary sits hidden, with a leading dot, in the target's own directory, so the final
    // rename stays on one file system; mkstemp replaces the six X's.
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return false;
    size_t written = 0;
    // write may take fewer bytes than asked, so the loop continues from where it stopped; zero or
    // an error removes the temporary.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            ::close(fd);
            ::unlink(pattern.c_str());
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // fsync puts the bytes on disk before rename makes them visible under the real name.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(pattern.c_str(), file.c_str()) != 0) {
        ::unlink(pattern.c_str());
        return false;
    }
    return true;
}

DeviceStorageManager::DeviceStorageManager(std::filesystem::path file) : m_file(std::move(file)) {
    std::ifstream in(m_file, std::ios::binary);
    if (!in) return;
    std::stringstream buffer;
    buffer << in.rdbuf();
    // With exceptions disabled, bad text yields a discarded value. That value, like an array or an
    // empty file, fails is_object and is set aside.
    auto parsed = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (parsed.is_object()) {
        m_values = std::move(parsed);
        return;
    }
    const auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto aside = m_file;
    aside += ".corrupt-" + std::to_string(stamp);
    std::error_code error;
    std::filesystem::rename(m_file, aside, error);
    log::error("Settings file {} is not a JSON object; kept aside as {} and starting with empty settings",
               m_file.string(), aside.string());
}

bool DeviceStorageManager::fileExists() const {
    std::error_code error;
    return std::filesystem::is_regular_file(m_file, error);
}

bool DeviceStorageManager::boolValue(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    // A number counts as true when nonzero, so 0.5 reads true; strings and other types read false.
    if (it->is_number()) return it->get<double>() != 0;
    return false;
}

int64_t DeviceStorageManager::integerValue(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    // A floating value is truncated toward zero: 2.9 reads 2 and -2.9 reads -2.
    if (it->is_number()) return static_cast<int64_t>(it->get<double>());
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    return 0;
}

std::optional<std::string> DeviceStorageManager::stringValue(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void DeviceStorageManager::setBool(const std::string& key, bool value) {
    store(key, value);
}
void DeviceStorageManager::setInteger(const std::string& key, int64_t value) {
    store(key, value);
}
void DeviceStorageManager::setString(const std::string& key, const std::string& value) {
    store(key, value);
}

void DeviceStorageManager::remove(const std::string& key) {
    std::lock_guard lock(m_mutex);
    m_values.erase(key);
    writeLocked();
}

void DeviceStorageManager::store(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(m_mutex);
    m_values[key] = std::move(value);
    writeLocked();
}

void DeviceStorageManager::writeLocked() const {
    // A failed write is only logged; the in-memory value stays changed.
    if (!writeFileAtomically(m_file, m_values.dump(2))) {
        log::error("Could not write settings file {}", m_file.string());
    }
}

}  // namespace pp
