#include "api/ApiServer.h"

#include "api/JsonRpc.h"
#include "service/core/Log.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tavrel::api {

namespace {

// asio does not open its descriptors close-on-exec; children we start (the
// updater, the sweep) must not inherit a client or the listening socket.
void setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

[[noreturn]] void throwSystem(int err, const char* context) {
    throw std::system_error(err, std::system_category(), context);
}

// Restores the process umask when bind is done, whatever happens.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous); }

private:
    mode_t previous;
};

}  // namespace

ApiServer::ApiServer(asio::io_context& io, std::string socketPath, nlohmann::json serviceInfo,
                     RequestHandler handler)
    : io(io),
      socketPath(std::move(socketPath)),
      serviceInfo(std::move(serviceInfo)),
      handler(std::move(handler)),
      acceptor(io),
      acceptRetry(io) {}

ApiServer::~ApiServer() {
    asio::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    sessions.clear();
}

void ApiServer::removeStaleSocket() {
    std::error_code fsError;
    const auto status = std::filesystem::symlink_status(socketPath, fsError);
    if (fsError || status.type() != std::filesystem::file_type::socket) return;

    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    const int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int err = errno;
    ::close(probe);
    if (rc == 0) throw std::runtime_error("another Tavrel instance is already listening");
    // Only a refused connection proves nobody listens there; any other failure
    // (no permission, say) leaves the file alone and bind reports the problem.
    if (err == ECONNREFUSED) std::filesystem::remove(socketPath, fsError);
}

void ApiServer::start() {
    // An empty path would bind an abstract socket that no client can find.
    if (socketPath.empty()) throw std::runtime_error("the socket path is empty");
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) throwSystem(ENAMETOOLONG, "socket path");

    removeStaleSocket();

    const asio::local::stream_protocol::endpoint endpoint(socketPath);
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) throwSystem(ec.value(), "open");
    setCloseOnExec(acceptor.native_handle());
    {
        // The file is created 0600 from the start: no moment in which others may connect.
        UmaskGuard guard(0177);
        acceptor.bind(endpoint, ec);
    }
    if (ec) throwSystem(ec.value(), "bind");
    socketFileCreated = true;
    if (::chmod(socketPath.c_str(), S_IRUSR | S_IWUSR) != 0) throwSystem(errno, "chmod");
    acceptor.listen(128, ec);
    if (ec) throwSystem(ec.value(), "listen");
    acceptNext();
}

void ApiServer::acceptNext() {
    acceptor.async_accept([this](const asio::error_code& ec, asio::local::stream_protocol::socket s) {
        onAccept(ec, std::move(s));
    });
}

void ApiServer::onAccept(const asio::error_code& ec, asio::local::stream_protocol::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        log::error("Accepting a client failed: " + ec.message());
        acceptRetry.expires_after(kAcceptRetryDelay);
        acceptRetry.async_wait([this](const asio::error_code& waitError) {
            if (!waitError && acceptor.is_open()) acceptNext();
        });
        return;
    }
    setCloseOnExec(socket.native_handle());
    const std::uint32_t id = nextClientId++;
    auto session = std::make_shared<Session>(*this, std::move(socket), id);
    sessions.insert(session);
    log::info("Client " + std::to_string(id) + " connected");
    session->start();
    acceptNext();
}

void ApiServer::notify(const std::string& method, const nlohmann::json& params) {
    if (sessions.empty()) return;
    const std::string line = encodeLine(makeNotification(method, params));
    const std::vector<std::shared_ptr<Session>> snapshot(sessions.begin(), sessions.end());
    for (const auto& session : snapshot) session->send(line);
}

void ApiServer::removeSession(const std::shared_ptr<Session>& session) { sessions.erase(session); }

void ApiServer::stop() {
    asio::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    const std::vector<std::shared_ptr<Session>> snapshot(sessions.begin(), sessions.end());
    for (const auto& session : snapshot) session->close();
    if (socketFileCreated) {
        std::error_code fsError;
        std::filesystem::remove(socketPath, fsError);
        socketFileCreated = false;
    }
}

// --- Session ---

ApiServer::Session::Session(ApiServer& server, asio::local::stream_protocol::socket socket,
                            std::uint32_t id)
    : server(server), socket(std::move(socket)), id(id) {}

void ApiServer::Session::start() {
    send(encodeLine(makeNotification("hello", server.serviceInfo)));
    readNext();
}

void ApiServer::Session::readNext() {
    asio::async_read_until(socket, readBuffer, '\n',
                           [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                               self->onRead(ec, n);
                           });
}

void ApiServer::Session::onRead(const asio::error_code& ec, std::size_t n) {
    if (closed) return;
    if (ec == asio::error::eof) {
        // The client is done sending. Bytes after its last newline are no message;
        // answers still queued go out before the connection is closed.
        inputEnded = true;
        if (writeQueue.empty()) close();
        return;
    }
    if (ec) {
        if (ec == asio::error::not_found)
            log::warn("Client " + std::to_string(id) + " sent a message over the size limit");
        close();
        return;
    }
    std::string line(asio::buffers_begin(readBuffer.data()),
                     asio::buffers_begin(readBuffer.data()) + static_cast<std::ptrdiff_t>(n - 1));
    readBuffer.consume(n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) handleMessage(line);
    if (!closed) readNext();
}

void ApiServer::Session::handleMessage(const std::string& line) {
    if (auto reply = handleLine(line, server.handler)) send(std::move(*reply));
}

void ApiServer::Session::send(std::string line) {
    if (closed) return;
    if (queuedBytes + line.size() > kMaxQueuedBytes) {
        log::warn("Client " + std::to_string(id) + " is not reading its messages; disconnecting");
        close();
        return;
    }
    queuedBytes += line.size();
    writeQueue.push_back(std::move(line));
    if (writeQueue.size() == 1) writeNext();
}

void ApiServer::Session::writeNext() {
    asio::async_write(socket, asio::buffer(writeQueue.front()),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                          self->onWritten(ec);
                      });
}

void ApiServer::Session::onWritten(const asio::error_code& ec) {
    if (closed) return;
    if (ec) {
        close();
        return;
    }
    queuedBytes -= writeQueue.front().size();
    writeQueue.pop_front();
    if (!writeQueue.empty()) {
        writeNext();
    } else if (inputEnded) {
        close();
    }
}

void ApiServer::Session::close() {
    if (closed) return;
    closed = true;
    asio::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
    log::info("Client " + std::to_string(id) + " disconnected");
    server.removeSession(shared_from_this());
}

}  // namespace tavrel::api
