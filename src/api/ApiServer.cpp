#include "api/ApiServer.h"

#include "api/JsonRpc.h"
#include "core/Log.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrel::api {

namespace {

// asio does not open its descriptors close-on-exec; children we start (the
// updater, the iOS probe, the MTP sweep) must not inherit a client or the
// listening socket.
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

// Names the owner of a file that another user put where ours belongs.
std::string ownedByAnotherUser(const std::string& what, uid_t uid) {
    std::string owner = "uid " + std::to_string(uid);
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> text(16384);
    if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) == 0 && found)
        owner = std::string(found->pw_name) + " (" + owner + ")";
    return what + " belongs to another user: " + owner;
}

// Connects to the socket without blocking: 0 when someone accepted, otherwise
// the error. A listener whose backlog is full (EAGAIN) or that does not answer
// in time (ETIMEDOUT) is there all the same.
int probeListener(const std::string& path, std::chrono::milliseconds timeout) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return errno;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    int err = 0;
    if (::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) err = errno;
    if (err == EINPROGRESS) {
        pollfd ready{probe, POLLOUT, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(timeout.count()));
        socklen_t size = sizeof err;
        if (n == 0) {
            err = ETIMEDOUT;
        } else if (n < 0 || ::getsockopt(probe, SOL_SOCKET, SO_ERROR, &err, &size) != 0) {
            err = errno;
        }
    }
    ::close(probe);
    return err;
}

// At most a quarter of the descriptors go to clients: the rest stay for the
// service's own work (scans, control ports, the history, children's pipes).
std::size_t clientBound(std::size_t most) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
    return std::max<std::size_t>(1, std::min<rlim_t>(most, limit.rlim_cur / 4));
}

}  // namespace

ApiServer::ApiServer(asio::io_context& io, std::string socketPath, nlohmann::json serviceInfo, DeferringHandler handler)
    : ApiServer(io, std::move(socketPath), std::move(serviceInfo), std::move(handler), Limits{}) {}

ApiServer::ApiServer(asio::io_context& io, std::string socketPath, nlohmann::json serviceInfo, DeferringHandler handler,
                     Limits limits)
    : socketPath(std::move(socketPath)), serviceInfo(std::move(serviceInfo)), handler(std::move(handler)),
      limits(limits), maxClients(limits.maxClients), acceptor(io), acceptRetry(io) {}

ApiServer::~ApiServer() {
    asio::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    sessions.clear();
    if (lockFd >= 0) ::close(lockFd);
}

void ApiServer::checkFolder() const {
    // Whoever may write to the folder may remove the socket and listen in its
    // place, or put a link there; the sticky bit keeps them to their own files.
    std::filesystem::path folder = std::filesystem::path(socketPath).parent_path();
    if (folder.empty()) folder = ".";
    struct stat st {};
    // No folder: bind says so.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        throw std::runtime_error("the folder " + folder.string() +
                                 " may be written by other users and has no sticky bit");
}

void ApiServer::takeInstanceLock() {
    // The socket file alone cannot keep a second instance out: anyone may
    // delete it. The lock lives beside it and is never removed, so every
    // instance on this path locks the same file.
    const std::string lockPath = socketPath + ".lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        // No folder, no socket either: bind reports that.
        if (err == ENOENT) return;
        struct stat st {};
        if (::lstat(lockPath.c_str(), &st) == 0 && st.st_uid != ::geteuid())
            throw std::runtime_error(ownedByAnotherUser("the lock file " + lockPath, st.st_uid));
        throwSystem(err, "lock");
    }
    lockFd = fd;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid != ::geteuid())
        throw std::runtime_error(ownedByAnotherUser("the lock file " + lockPath, st.st_uid));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw std::runtime_error("another Tavrel instance is already listening");
        throwSystem(errno, "lock");
    }
}

void ApiServer::removeStaleSocket() {
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    // Someone else's socket is no instance of ours, and no one to talk to.
    if (st.st_uid != ::geteuid()) throw std::runtime_error(ownedByAnotherUser("the socket file", st.st_uid));

    const int err = probeListener(socketPath, kProbeTimeout);
    if (err == 0 || err == EAGAIN || err == ETIMEDOUT)
        throw std::runtime_error("another Tavrel instance is already listening");
    // Only a refused connection proves nobody listens there; any other failure
    // (no permission, say) leaves the file alone and bind reports the problem.
    std::error_code fsError;
    if (err == ECONNREFUSED) std::filesystem::remove(socketPath, fsError);
}

void ApiServer::start() {
    // An empty path would bind an abstract socket that no client can find.
    if (socketPath.empty()) throw std::runtime_error("the socket path is empty");
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) throwSystem(ENAMETOOLONG, "socket path");
    checkFolder();

    // Whatever else sits on the path is not ours: leave it, and create nothing beside it
    // (the lock file would otherwise be "<file>.lock" next to, say, a system file).
    struct stat existing {};
    if (::lstat(socketPath.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode))
        throw std::runtime_error("the path exists and is not a socket");

    takeInstanceLock();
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
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0) {
        socketDevice = st.st_dev;
        socketInode = st.st_ino;
    }
    // No chmod by the path: the umask gave 0600 already, and the path may no
    // longer lead to our socket.
    acceptor.listen(128, ec);
    if (ec) throwSystem(ec.value(), "listen");
    maxClients = clientBound(limits.maxClients);
    acceptNext();
}

void ApiServer::acceptNext() {
    acceptor.async_accept(
        [this](const asio::error_code& ec, asio::local::stream_protocol::socket s) { onAccept(ec, std::move(s)); });
}

void ApiServer::onAccept(const asio::error_code& ec, asio::local::stream_protocol::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        if (const auto heldBack = acceptFailures.admit(std::chrono::steady_clock::now())) {
            std::string text = "Accepting a client failed: " + ec.message();
            if (*heldBack > 0) text += " (" + std::to_string(*heldBack) + " more since the last report)";
            log::error(text);
        }
        acceptRetry.expires_after(kAcceptRetryDelay);
        acceptRetry.async_wait([this](const asio::error_code& waitError) {
            if (!waitError && acceptor.is_open()) acceptNext();
        });
        return;
    }
    if (sessions.size() >= maxClients) {
        // Turned away at once rather than left in the backlog, where it would
        // wait without knowing why.
        if (!refusing)
            log::warn("Client limit reached (" + std::to_string(maxClients) +
                      " connected); refusing new clients until one leaves");
        refusing = true;
        asio::error_code ignored;
        socket.close(ignored);
        acceptNext();
        return;
    }
    refusing = false;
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

bool ApiServer::makeRoom(Session& sender, std::uint64_t lineBytes) {
    while (queuedTotal + lineBytes > limits.maxQueuedBytesTotal) {
        // Each client is weighed by what it has not yet been sent, the sender
        // without the line in hand: one large answer does not make a client
        // that reads the one that holds the most. A client with nothing
        // queued never goes; on a tie another goes before the sender.
        Session* largest = nullptr;
        std::uint64_t most = 0;
        for (const auto& session : sessions) {
            const std::uint64_t unwritten = session->unwrittenBytes();
            if (unwritten > most || (unwritten == most && largest == &sender)) {
                largest = session.get();
                most = unwritten;
            }
        }
        // Nobody left has anything waiting: the line goes all the same, past
        // the bound, and only its client's own bound holds it.
        if (largest == nullptr) return true;
        largest->drop();
        if (largest == &sender) return false;
    }
    return true;
}

void ApiServer::stop() {
    asio::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    const std::vector<std::shared_ptr<Session>> snapshot(sessions.begin(), sessions.end());
    for (const auto& session : snapshot) session->close();
    if (socketFileCreated) {
        // Only the file this run bound: one put there since (by hand, or by a
        // program that took the path) is not ours to remove.
        struct stat st {};
        if (::lstat(socketPath.c_str(), &st) == 0 && st.st_dev == socketDevice && st.st_ino == socketInode)
            ::unlink(socketPath.c_str());
        socketFileCreated = false;
    }
}

// --- Session ---

ApiServer::Session::Session(ApiServer& server, asio::local::stream_protocol::socket socket, std::uint32_t id)
    : server(server), socket(std::move(socket)), id(id) {}

void ApiServer::Session::start() {
    send(encodeLine(makeNotification("hello", server.serviceInfo)));
    readNext();
}

void ApiServer::Session::readNext() {
    asio::async_read_until(
        socket, readBuffer, '\n',
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) { self->onRead(ec, n); });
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
    if (!closed && !awaiting) readNext();
}

void ApiServer::Session::handleMessage(const std::string& line) {
    auto read = readRequest(line);
    if (auto* error = std::get_if<std::string>(&read)) {
        send(std::move(*error));
        return;
    }
    // The request waiting for its answer, shared by the copies of its Respond,
    // which lets only the first answer through.
    auto pending = std::make_shared<Request>(std::move(std::get<Request>(read)));
    awaiting = true;
    dispatching = true;
    // The session may be gone when a late answer comes: it is then dropped.
    std::weak_ptr<Session> weak = shared_from_this();
    auto onLoop = [weak, pending](nlohmann::json result, std::exception_ptr failure) {
        auto self = weak.lock();
        // A result nobody will read is not encoded; a failure still is, for its log line.
        if ((!self || self->closed) && !failure) return;
        auto line = answerSafely(*pending, std::move(result), failure);
        if (self) self->finishRequest(*pending, std::move(line));
    };
    auto anyThread = [weak, pending, gone = gone, executor = socket.get_executor()](nlohmann::json result,
                                                                                    std::exception_ptr failure) {
        if (gone->load() && !failure) return;
        auto line = answerSafely(*pending, std::move(result), failure);
        // The loop gets the finished line and only queues it.
        auto deliver = [&executor, &weak, &pending](std::optional<std::string> text) {
            asio::post(executor, [weak, pending, text = std::move(text)]() mutable {
                if (auto self = weak.lock()) self->finishRequest(*pending, std::move(text));
            });
        };
        try {
            deliver(std::move(line));
            return;
        } catch (const std::exception& e) {
            try {
                log::error("Handing the answer to request " + pending->method + " to the loop failed: " + e.what());
            } catch (...) {}
        }
        // Without it the client would wait for ever and its session never read again.
        try {
            deliver(internalErrorLine(*pending, "the answer could not be delivered"));
        } catch (...) {}
    };
    const Respond respond(onLoop, anyThread);
    try {
        server.handler(pending->method, pending->params, respond);
    } catch (...) {
        respond(nullptr, std::current_exception());
    }
    dispatching = false;
}

void ApiServer::Session::finishRequest(const Request& request, std::optional<std::string> line) noexcept {
    awaiting = false;
    try {
        if (line) send(std::move(*line));
    } catch (const std::exception& e) {
        try {
            log::error("Client " + std::to_string(id) + ": queuing the answer to " + request.method +
                       " failed: " + e.what());
            if (auto error = internalErrorLine(request, e.what())) send(std::move(*error));
        } catch (...) {}
    }
    // Answered later: reading resumes here rather than in onRead.
    if (dispatching || closed) return;
    try {
        readNext();
    } catch (const std::exception& e) {
        try {
            log::error("Client " + std::to_string(id) + ": reading on failed: " + e.what());
            close();
        } catch (...) {}
    }
}

void ApiServer::Session::send(std::string line) {
    if (closed) return;
    if (queuedBytes + line.size() > server.limits.maxQueuedBytes) {
        drop();
        return;
    }
    if (!server.makeRoom(*this, line.size())) return;
    const auto size = line.size();
    writeQueue.push_back(std::move(line));
    queuedBytes += size;
    server.queuedTotal += size;
    if (writeQueue.size() == 1) writeNext();
}

void ApiServer::Session::drop() {
    log::warn("Client " + std::to_string(id) + " is not reading its messages; disconnecting");
    close();
}

void ApiServer::Session::writeNext() {
    // Everything queued (up to a bound) in one gathered write, from where the
    // last one stopped. The lines stay in the queue, unmoved, until written.
    std::vector<asio::const_buffer> buffers;
    std::size_t bytes = 0;
    std::size_t skip = frontWritten;
    for (const auto& line : writeQueue) {
        const std::size_t size = line.size() - skip;
        if (!buffers.empty() && (buffers.size() == kMaxLinesPerWrite || bytes + size > kMaxBytesPerWrite)) break;
        buffers.push_back(asio::buffer(line) + skip);
        bytes += size;
        skip = 0;
    }
    // One write at a time, however much of it the socket takes: what is left
    // is known at every moment, not only once a whole line has gone.
    socket.async_write_some(
        buffers, [self = shared_from_this()](const asio::error_code& ec, std::size_t n) { self->onWritten(ec, n); });
}

void ApiServer::Session::onWritten(const asio::error_code& ec, std::size_t n) {
    if (closed) return;
    if (ec) {
        close();
        return;
    }
    while (n > 0) {
        const std::size_t size = writeQueue.front().size();
        const std::size_t rest = size - frontWritten;
        if (n < rest) {
            frontWritten += n;
            break;
        }
        n -= rest;
        queuedBytes -= size;
        server.queuedTotal -= size;
        writeQueue.pop_front();
        frontWritten = 0;
    }
    if (!writeQueue.empty()) {
        writeNext();
    } else if (inputEnded) {
        close();
    }
}

void ApiServer::Session::close() {
    if (closed) return;
    closed = true;
    gone->store(true);
    asio::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
    // Lines still queued are never written; nothing writes from them any more,
    // the socket being closed. A large queue, thousands of lines perhaps, is
    // freed off the loop, which hands the memory back too.
    server.queuedTotal -= queuedBytes;
    auto unsent = std::exchange(writeQueue, {});
    if (queuedBytes >= kLargeQueueBytes) server.memoryRelease.release(std::move(unsent));
    queuedBytes = 0;
    frontWritten = 0;
    log::info("Client " + std::to_string(id) + " disconnected");
    server.removeSession(shared_from_this());
}

}  // namespace tavrel::api
