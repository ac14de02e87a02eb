// Serving while a package installs. The real local server answers "_data" (a 10 KiB row of the
// updated bundle's database, the database the package goes into) and "_webapp" (a 10 KiB file)
// to two clients that fetch in a loop over keep-alive connections, while a 128 MB package of
// 4,000 files installs into that database. Its peer is the same loop on the same server without
// an install. Prints the latency percentiles of both, their ratio, how long the install took and
// the longest wait, for several rounds.
//
//   serving_install_bench [rounds=3] [files=4000] [file KiB=32]

#include "../common/BenchSupport.h"
#include "base/Settings.h"
#include "core/server/RequestProxy.h"
#include "core/storage/FileSystemStorage.h"
#include "core/storage/LocalStorageController.h"
#include "core/storage/MultiLevelFileStorage.h"
#include "core/storage/UpdatedBundleStorage.h"
#include "core/zip/Zip.h"

#include <utility>  // Boost 1.74's headers need it first with GCC 12.

#include <glib.h>
#include <sys/socket.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

// Converts a steady-clock duration to fractional milliseconds; request latencies use it directly
// and the install's time divides it by 1000 to get seconds.
double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Text that compresses like script source.
std::string sourceLikeText(std::mt19937& random, size_t size) {
    // The vocabulary has 22 tokens, so each pick is `random() % 22`; the same seeded generator
    // also chooses the numbers, which keeps every run's text identical.
    static const char* kWords[] = {"function", "return", "const", "value", "this", "item", "=>",  "{",
                                   "}",        "(",      ")",     "if",    "else", "for",  "let", "index",
                                   "data",     "length", ";",     "\n",    "true", "null"};
    std::string text;
    while (text.size() < size) {
        // One token, then a space; about one time in seven a number below 100000 follows, giving
        // text that is neither fully repetitive nor random bytes.
        text += kWords[random() % (sizeof(kWords) / sizeof(kWords[0]))];
        text += ' ';
        if (random() % 7 == 0) text += std::to_string(random() % 100000);
    }
    // The loop stops only once the text has reached or passed `size`, so the last token can
    // overshoot; `resize` cuts it to exactly `size` bytes (10240 for the 10 KiB bodies), possibly
    // mid-word.
    text.resize(size);
    return text;
}

// One keep-alive connection fetching one path in a loop; records each request's latency.
class FetchLoop {
public:
    // `expected` is the exact body every response must equal; `cookie` is a ready "name=value"
    // pair for the Cookie header.
    FetchLoop(int port, std::string path, std::string cookie, std::string expected)
        : m_port(port), m_path(std::move(path)), m_cookie(std::move(cookie)), m_expected(std::move(expected)) {}

    // Fetches until `stop` is set; answers false on a wrong answer or a broken connection.
    bool run(const std::atomic<bool>& stop) {
        // Each loop has its own io_context and blocks synchronously on its own socket, so the two
        // loops share nothing but the `stop` flag.
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code error;
        // The socket connects once and all requests reuse it; a failed connect returns false
        // before any latency is recorded.
        socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(m_port)}, error);
        if (error) return false;
        // The request is built once: HTTP/1.1 with no Connection header keeps the connection
        // alive, and the Cookie header passes the server's session check.
        const std::string request = "GET " + m_path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                                    "\r\nCookie: " + m_cookie + "\r\n\r\n";
        // The buffer lives across iterations because `http::read` may take bytes past the end of
        // one response, and those bytes belong to the next one.
        boost::beast::flat_buffer buffer;
        while (!stop.load()) {
            // Each latency covers writing the request and reading the whole response.
            const auto start = Clock::now();
            boost::asio::write(socket, boost::asio::buffer(request), error);
            if (error) return false;
            http::response<http::string_body> response;
            http::read(socket, buffer, response, error);
            // A non-200 status or a body that differs from `m_expected` ends the loop with false;
            // the latencies recorded so far are kept.
            if (error || response.result_int() != 200 || response.body() != m_expected) return false;
            latencies.push_back(milliseconds(Clock::now() - start));
        }
        return true;
    }

    // Public so that `fetchWhile` can move the samples out once the thread has been joined.
    std::vector<double> latencies;

private:
    int m_port;
    std::string m_path;
    std::string m_cookie;
    std::string m_expected;
};

// Latencies from the "_data" and "_webapp" loops of one phase; `ok` is false if either loop
// stopped early.
struct Phase {
    std::vector<double> data;
    std::vector<double> webapp;
    bool ok = true;

    // Concatenates the two lists, so percentiles are computed over every request of the phase,
    // whichever path it fetched.
    std::vector<double> all() const {
        auto both = data;
        both.insert(both.end(), webapp.begin(), webapp.end());
        return both;
    }
};

// Both loops until `until` answers true.
template <typename Until>
Phase fetchWhile(int port, const std::string& cookie, const std::string& row, const std::string& file, Until until) {
    // `stop` is read only between requests, so each thread finishes its request in flight before
    // it exits.
    std::atomic<bool> stop{false};
    FetchLoop data(port, "/_data/js/row10k.js", cookie, row);
    FetchLoop webapp(port, "/_webapp/file10k.js", cookie, file);
    bool dataOk = true, webappOk = true;
    // Both threads capture by reference; `dataOk` and `webappOk` are read only after the joins
    // below.
    std::thread dataThread([&] { dataOk = data.run(stop); });
    std::thread webappThread([&] { webappOk = webapp.run(stop); });
    // `until` runs on this thread, and the loops keep fetching until it returns: two seconds for
    // the peer, the length of the install for the measured phase.
    until();
    stop = true;
    dataThread.join();
    webappThread.join();
    // The latencies are moved only after both joins, so no thread can still be appending to them.
    return Phase{std::move(data.latencies), std::move(webapp.latencies), dataOk && webappOk};
}

// `percentile(all, 1.0)` is the slowest request; a failed loop is flagged on the same line.
void printPhase(const char* label, const Phase& phase) {
    const auto all = phase.all();
    std::printf("  %-34s %6zu requests, p50 %6.2f ms, p99 %6.2f ms, max %7.2f ms%s\n", label, all.size(),
                pp::bench::median(all), pp::bench::percentile(all, 0.99), pp::bench::percentile(all, 1.0),
                phase.ok ? "" : " (A REQUEST FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
    // `atoi` returns 0 for non-numeric text, so a bad round count runs no rounds.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int files = argc > 2 ? std::atoi(argv[2]) : 4000;
    // Computed in `size_t`: the default 32 gives 32768 bytes per package file.
    const size_t fileSize = (argc > 3 ? std::atoi(argv[3]) : 32) * size_t{1024};

    std::string pattern = (fs::temp_directory_path() / "pp-serving-install-XXXXXX").string();
    const fs::path root = g_mkdtemp(pattern.data());
    // The fixed seed makes the row, the web-app file and the package contents the same in every
    // run.
    std::mt19937 random(11);
    // The database row and the web-app file are two different 10240-byte texts; each fetch loop
    // compares its bodies against its own one.
    const std::string row = sourceLikeText(random, 10 * 1024);
    const std::string webappFile = sourceLikeText(random, 10 * 1024);
    fs::create_directories(root / "webapp");
    std::ofstream(root / "webapp/file10k.js", std::ios::binary) << webappFile;

    const auto package = root / "package.zip";
    {
        std::vector<std::pair<std::string, std::string>> entries;
        for (int i = 0; i < files; ++i) {
            // Every tenth file is .json and the rest are .js, spread over 40 directories; for
            // example, i = 40 gives "module0/file40.json".
            const bool json = i % 10 == 0;
            entries.emplace_back(
                "module" + std::to_string(i % 40) + "/file" + std::to_string(i) + (json ? ".json" : ".js"),
                sourceLikeText(random, fileSize));
        }
        if (!pp::zip::create(package, entries)) {
            std::printf("cannot make the package\n");
            return 1;
        }
    }
    // The size in MB is decimal and uncompressed (4000 × 32768 bytes is 131 MB), while the
    // package's size is the zip's size in MiB.
    std::printf("serving during an install: %d files x %zu KiB (%.0f MB; package %.1f MiB), %d rounds\n", files,
                fileSize / 1024, static_cast<double>(files) * static_cast<double>(fileSize) / 1e6,
                static_cast<double>(fs::file_size(package)) / (1 << 20), rounds);
    std::printf("machine: %s\n", pp::bench::machineLoad().c_str());

    std::vector<double> idleP99, installP99, installMax, installSeconds;
    bool allOk = true;
    for (int round = 1; round <= rounds; ++round) {
        // Each round gets its own directory and a fresh update database, so every install starts
        // from a database that holds only the row.
        const fs::path scratch = root / ("round" + std::to_string(round));
        fs::create_directories(scratch / "protected");
        fs::create_directories(scratch / "unprotected");
        auto updated = pp::UpdatedBundleStorage::open(scratch / "Update Storage", PP_SCHEMA_SCRIPT);
        // The row is stored under "js/row10k.js", which the data loop requests as
        // "/_data/js/row10k.js".
        if (!updated ||
            !updated.value()->createFile(std::string_view(row), "js/row10k.js", pp::Protection::isProtected)) {
            std::printf("cannot prepare the update database\n");
            return 1;
        }
        // Both file-system layers are empty directories, and the update database fills the last
        // two layers, so the row can come only from the database the install writes into.
        auto controller =
            std::make_shared<pp::LocalStorageController>(std::make_shared<pp::MultiLevelFileStorage>(pp::StorageLayers{
                std::make_shared<pp::FileSystemStorage>(scratch / "protected", pp::Protection::isProtected),
                std::make_shared<pp::FileSystemStorage>(scratch / "unprotected", pp::Protection::unprotected),
                updated.value(), updated.value()}));
        pp::DeviceStorageManager settings(scratch / "settings.json");
        pp::RequestProxy::Options options;
        options.settings = &settings;
        options.webappDirectory = root / "webapp";
        pp::RequestProxy proxy(std::move(options));
        controller->registerRoute(proxy);
        // A start failure exits at once, without removing `root`.
        if (auto started = proxy.start(); !started) {
            std::printf("cannot start the server: %s\n", started.error().c_str());
            return 1;
        }
        const std::string cookie = proxy.sessionCookieName() + "=" + proxy.sessionCookieValue();

        // The peer: the same loops on the same server, nothing installing.
        const Phase idle = fetchWhile(proxy.port(), cookie, row, webappFile,
                                      [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });

        bool installed = false;
        double seconds = 0;
        // The install runs inside the `until` lambda, so both loops fetch for exactly as long as
        // it takes, while it writes into the database the "_data" loop reads.
        const Phase during = fetchWhile(proxy.port(), cookie, row, webappFile, [&] {
            const auto start = Clock::now();
            installed = updated.value()->install(package, {}, "ovk-filemap.json", {}, "{\"ts\":2,\"files\":[]}").ok();
            seconds = milliseconds(Clock::now() - start) / 1000.0;
        });
        // The server stops only after both phases, so the peer and the measured phase share one
        // running server.
        proxy.stop();

        std::printf("round %d: install %.2f s (%s)\n", round, seconds, installed ? "installed" : "FAILED");
        printPhase("peer, no install:", idle);
        printPhase("during the install:", during);
        allOk = allOk && idle.ok && during.ok && installed;
        // Each round keeps its p99 values, maximum and install time; the summary below takes
        // medians across rounds.
        idleP99.push_back(pp::bench::percentile(idle.all(), 0.99));
        installP99.push_back(pp::bench::percentile(during.all(), 0.99));
        installMax.push_back(pp::bench::percentile(during.all(), 1.0));
        installSeconds.push_back(seconds);
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    // This is the median of the per-round p99 values, not the p99 over every request.
    const double p99 = pp::bench::median(installP99);
    const double peer = pp::bench::median(idleP99);
    const double longest = pp::bench::median(installMax);
    const double install = pp::bench::median(installSeconds);
    std::printf(
        "medians of %d rounds: p99 during the install %.2f ms, without %.2f ms (ratio %.1f); longest wait "
        "%.2f ms against an install of %.2f s\n",
        rounds, p99, peer, p99 / peer, longest, install);
    // There are two targets: the p99 must be below 50 ms, and the longest wait below half the
    // install's time in ms (a 3 s install allows at most 1500 ms).
    std::printf("p99 during the install < 50 ms: %s; no request waited for the install to finish: %s%s\n",
                p99 < 50 ? "met" : "MISSED", longest < install * 1000 / 2 ? "met" : "MISSED",
                allOk ? "" : " (SOME REQUESTS OR INSTALLS FAILED)");
    std::error_code ignored;
    fs::remove_all(root, ignored);
    // The exit status reflects only failed requests or installs, not missed targets.
    return allOk ? 0 : 1;
}
