#include "core/server/RequestProxy.h"

#include "base/Log.h"
#include "base/Random.h"
#include "base/Settings.h"
#include "core/common/LocalURL.h"
#include "core/server/HttpConnection.h"
#include "core/server/ServerCore.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace pp {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kSessionCookieName = "pp_session";
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kRememberedPortRetryDelay = std::chrono::milliseconds(200);
// How often a server at its connection cap, with every connection busy, looks for a free place.
constexpr auto kCapacityRecheckDelay = std::chrono::milliseconds(20);
// How many connections closed to make room may still hold their descriptors before the server
// waits for them to go.
constexpr std::size_t kClosingAllowance = 16;

// A usable address of the installation's own: in 127.0.0.0/8, not the network or broadcast
// address, and not 127.0.0.1, which every local service shares.
bool isOwnLoopbackAddress(const std::string& text) {
    boost::system::error_code error;
    const auto address = net::ip::make_address_v4(text, error);
    if (error || address.to_string() != text) return false;
    const auto bytes = address.to_bytes();
    if (bytes[0] != 127) return false;
    const auto value = address.to_uint();
    return value != 0x7f000000U && value != 0x7f000001U && value != 0x7fffffffU;
}

// "_file": any local file by its absolute path, as far as the policy allows it. The file is
// opened first and judged by where the opened descriptor really points ("..", symbolic links and
// any swap of a directory after the check resolved), and that same descriptor is sent.
RouteCallback makeFileCallback(FileAccessPolicy policy) {
    return [policy = std::move(policy)](const ServerRequest&, const std::string& rest, const HttpHeaders&,
                                        std::shared_ptr<ResponseHandler> handler) {
        auto refuse = [&handler] { handler->respond(ServerResponse::text("Not Found", 404)); };
        if (!policy || rest.empty() || rest.front() != '/') return refuse();
        auto file = openCheckedFile(rest);
        if (!file) return refuse();
        if (!policy(file->realPath)) {
            log::warning("The local server refused a file outside what it may hand out: {}", file->realPath.string());
            return refuse();
        }
        handler->respond(ServerResponse::openedFileResponse(std::move(file->descriptor), file->realPath));
    };
}

}  // namespace

std::string installationLoopbackAddress(DeviceStorageManager& settings) {
    if (auto remembered = settings.stringValue(settings::kProxyHost); remembered && isOwnLoopbackAddress(*remembered)) {
        return *remembered;
    }
    // 127.1.0.1 to 127.254.255.254: far from the addresses that other programs use by habit.
    std::string chosen = "127." + std::to_string(randomBetween(1, 254)) + "." + std::to_string(randomBetween(0, 255)) +
                         "." + std::to_string(randomBetween(1, 254));
    settings.setString(settings::kProxyHost, chosen);
    log::info("The local web server's address for this installation: {}", chosen);
    return chosen;
}

struct RequestProxy::Impl {
    Options options;
    std::shared_ptr<server::ServerCore> core;
    std::mutex lifecycleMutex;
    bool running = false;
    std::atomic<int> port{0};
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> acceptRetryTimer;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> workGuards;
    std::size_t nextContext = 0;
    std::vector<std::thread> threads;

    std::string host = kLoopbackHost;

    Result<int, std::string> listen(int64_t wantedPort);
    // Waits for a connection to arrive; takeConnection() then accepts it once there is a place.
    void accept();
    void takeConnection();
    void retryAccept(boost::system::error_code error);
    void stop();
};

Result<int, std::string> RequestProxy::Impl::listen(int64_t wantedPort) {
    if (wantedPort < 0 || wantedPort > 65535) return fail("invalid port " + std::to_string(wantedPort));

    boost::system::error_code error;
    tcp::acceptor candidate(*core->contexts.front());
    const tcp::endpoint endpoint(net::ip::make_address_v4(host, error), static_cast<unsigned short>(wantedPort));
    if (error) return fail("invalid address " + host);
    candidate.open(endpoint.protocol(), error);
    // Lets a new run take its remembered port while the last run's connections are in TIME_WAIT;
    // a port that another socket listens on still fails.
    if (!error) candidate.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) candidate.bind(endpoint, error);
    if (!error) candidate.listen(net::socket_base::max_listen_connections, error);
    // Connections are taken only once one is waiting; a taking that finds none must not block.
    if (!error) candidate.non_blocking(true, error);
    tcp::endpoint bound;
    if (!error) bound = candidate.local_endpoint(error);
    if (error) return fail(error.message());
    acceptor.emplace(std::move(candidate));
    return static_cast<int>(bound.port());
}

void RequestProxy::Impl::accept() {
    // The place is judged when a connection is there to be taken, not beforehand: a connection
    // that arrives after every connection has become busy must wait like any other.
    acceptor->async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code error) {
        if (error == net::error::operation_aborted || !core->isRunning()) return;
        if (error) return retryAccept(error);
        takeConnection();
    });
}

void RequestProxy::Impl::takeConnection() {
    const std::size_t cap = core->limits.maxConnections;
    if ((core->countedConnections() >= cap && !core->hasConnectionToClose()) ||
        core->connectionCount() >= cap + kClosingAllowance) {
        // Every connection is busy with a request, so none can make room (or the ones closed for
        // room are not gone yet): new ones wait in the kernel's queue until there is a place,
        // instead of being accepted only to be closed.
        acceptRetryTimer->expires_after(kCapacityRecheckDelay);
        acceptRetryTimer->async_wait([this](boost::system::error_code waitError) {
            if (!waitError && core->isRunning()) takeConnection();
        });
        return;
    }
    // Connections are dealt out to the I/O contexts in turn.
    auto& context = *core->contexts[nextContext];
    boost::system::error_code error;
    auto socket = acceptor->accept(context.get_executor(), error);
    // The client gave up meanwhile: wait for the next one.
    if (error == net::error::would_block || error == net::error::try_again || error == net::error::connection_aborted) {
        return accept();
    }
    if (error) return retryAccept(error);
    nextContext = (nextContext + 1) % core->contexts.size();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<server::HttpConnection>(core, std::move(socket));
    core->track(connection);
    // Beyond the cap, the connection that has waited longest for a request header makes room: a
    // flood of silent connections cannot keep the page's own requests out until its time-outs
    // free places.
    while (core->countedConnections() > core->limits.maxConnections) {
        auto closing = core->claimConnectionToClose();
        if (!closing) break;
        closing->closeToMakeRoom();
    }
    connection->start();
    accept();
}

void RequestProxy::Impl::retryAccept(boost::system::error_code error) {
    // Out of descriptors or similar; try again shortly instead of spinning.
    log::warning("Local web server could not accept a connection: {}", error.message());
    acceptRetryTimer->expires_after(kAcceptRetryDelay);
    acceptRetryTimer->async_wait([this](boost::system::error_code waitError) {
        if (!waitError && core->isRunning()) accept();
    });
}

void RequestProxy::Impl::stop() {
    std::lock_guard lock(lifecycleMutex);
    if (!running) return;
    core->setRunning(false);
    workGuards.clear();
    for (auto& context : core->contexts) context->stop();
    for (auto& thread : threads) thread.join();
    threads.clear();

    // No I/O thread runs now: close everything, then let the aborted operations finish here so
    // that their handlers release the connections.
    boost::system::error_code ignored;
    acceptor->close(ignored);
    acceptRetryTimer->cancel();
    for (const auto& connection : core->liveConnections()) connection->closeNow();
    for (auto& context : core->contexts) {
        context->restart();
        context->run();
    }
    acceptor.reset();
    acceptRetryTimer.reset();
    running = false;
}

RequestProxy::RequestProxy(Options options)
    : m_impl(std::make_unique<Impl>()), m_sessionCookieName(kSessionCookieName), m_sessionCookieValue(randomHex(32)) {
    m_impl->options = std::move(options);
    if (m_impl->options.ioThreads < 1) m_impl->options.ioThreads = 1;
    m_impl->core =
        std::make_shared<server::ServerCore>(m_sessionCookieName, m_sessionCookieValue, m_impl->options.settings);
    m_impl->core->limits.headerTimeout = m_impl->options.headerTimeout;
    m_impl->core->limits.idleTimeout = m_impl->options.idleTimeout;
    // Never more connections than half the descriptors this process may open: the rest are for
    // the files being served, the databases and the web processes.
    std::size_t cap = std::max<std::size_t>(1, m_impl->options.maxConnections);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        cap = std::min<std::size_t>(cap, std::max<std::size_t>(8, static_cast<std::size_t>(limit.rlim_cur) / 2));
    }
    m_impl->core->limits.maxConnections = cap;
    for (int index = 0; index < m_impl->options.ioThreads; ++index) {
        // Each context is run by exactly one thread.
        m_impl->core->contexts.push_back(std::make_unique<net::io_context>(1));
    }
    registerCallback("_file", makeFileCallback(m_impl->options.fileAccess), CallbackThread::server);
}

RequestProxy::~RequestProxy() {
    stop();
}

Result<void, std::string> RequestProxy::start() {
    Impl& impl = *m_impl;
    std::lock_guard lock(impl.lifecycleMutex);
    if (impl.running) return {};

    log::debug("test - about to setup...");
    std::printf("test - about to setup...\n");
    std::fflush(stdout);

    std::error_code rootError;
    const std::filesystem::path root = std::filesystem::canonical(impl.options.webappDirectory, rootError);
    impl.core->webappRoot = rootError ? std::filesystem::path() : root;
    impl.core->webappRootDescriptor =
        FileDescriptor(rootError ? -1 : ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    log::info("test - base url: {}", impl.options.webappDirectory.string());
    impl.core->bodyDirectory = impl.options.temporaryDirectory;

    DeviceStorageManager* settings = impl.options.settings;
    if (settings && settings->boolValue(settings::kEnableDebugging)) {
        log::warning(
            "Debugging is enabled: requests with the Origin {} reach the local server without its session "
            "cookie",
            kCrossOrigin);
    }
    if (impl.options.address == LoopbackAddress::perInstallation && settings) {
        impl.host = installationLoopbackAddress(*settings);
    }
    const int64_t remembered = settings ? settings->integerValue(settings::kProxyPort) : 0;
    if (impl.options.cleanWebviewCache) impl.options.cleanWebviewCache();
    auto listening = impl.listen(remembered);
    // A run that is still ending may hold the port for a moment; moving to another port would
    // change the page's origin and cost it everything it stored.
    const auto patience = std::chrono::steady_clock::now() + impl.options.rememberedPortPatience;
    while (!listening.ok() && remembered != 0 && std::chrono::steady_clock::now() < patience) {
        std::this_thread::sleep_for(kRememberedPortRetryDelay);
        listening = impl.listen(remembered);
    }
    if (!listening.ok() && remembered != 0) {
        // The origin of the page changes with the port; what the page stored under the old one
        // must go before the new one is taken.
        log::error("Could not start local webserver! {}", listening.error());
        if (settings) settings->setInteger(settings::kProxyPort, 0);
        if (impl.options.cleanUp) impl.options.cleanUp();
        if (impl.options.cleanWebviewCache) impl.options.cleanWebviewCache();
        listening = impl.listen(0);
    }
    if (!listening.ok()) {
        log::error("Could not start local webserver! {}", listening.error());
        return fail(listening.error());
    }

    const int port = listening.value();
    impl.port = port;
    if (settings) settings->setInteger(settings::kProxyPort, port);
    setLocalServerAddress(impl.host, port);
    impl.core->expectedHost = impl.host + ":" + std::to_string(port);
    impl.core->ownOrigin = "http://" + impl.core->expectedHost;

    impl.core->setRunning(true);
    for (auto& context : impl.core->contexts) {
        context->restart();
        impl.workGuards.push_back(net::make_work_guard(*context));
    }
    impl.acceptRetryTimer.emplace(*impl.core->contexts.front());
    impl.accept();
    for (auto& context : impl.core->contexts) {
        impl.threads.emplace_back([core = impl.core, context = context.get()] {
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (const std::exception& exception) {
                    log::error("Local web server thread caught an exception: {}", exception.what());
                }
            }
        });
    }
    impl.running = true;
    return {};
}

void RequestProxy::stop() {
    m_impl->stop();
}

int RequestProxy::port() const {
    return m_impl->port.load();
}

std::string RequestProxy::host() const {
    std::lock_guard lock(m_impl->lifecycleMutex);
    return m_impl->host;
}

std::string RequestProxy::baseURL() const {
    return "http://" + host() + ":" + std::to_string(port());
}

void RequestProxy::registerCallback(const std::string& component, RouteCallback callback, CallbackThread thread,
                                    std::uint64_t bodyLimit) {
    m_impl->core->registerRoute(component, server::RouteEntry{std::move(callback), thread, bodyLimit});
}

}  // namespace pp
