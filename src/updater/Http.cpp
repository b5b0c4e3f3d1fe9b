#include "Http.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Clock.h"

namespace plovet {

std::string http_server_t::host_header() const {
    return port == 80 ? host : host + ":" + std::to_string(port);
}

std::optional<http_server_t> http_parse_server(std::string_view text) {
    if (text.empty()) return std::nullopt;
    http_server_t server;
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        server.host = std::string(text);
        return server;
    }
    server.host = std::string(text.substr(0, colon));
    const std::string port(text.substr(colon + 1));
    if (server.host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long value = std::strtol(port.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return std::nullopt;
    server.port = static_cast<uint16_t>(value);
    return server;
}

std::optional<http_server_t> http_server_from_env() {
    const char* env = std::getenv("PLOVET_FIRMWARE_SERVER");
    if (!env) return std::nullopt;
    return http_parse_server(env);
}

bool HttpResponseReader::feed(const char* data, size_t n) {
    size_t i = 0;
    while (!header_done_ && i < n) {
        const char c = data[i++];
        header_.push_back(c);
        run_ = (c == '\r' || c == '\n') ? run_ + 1 : 0;
        if (run_ == 4) {
            header_done_ = true;
            parse_header();
        }
    }
    if (i < n) {
        if (body_.size() + (n - i) > size_ - 1) return false;
        body_.append(data + i, n - i);
    }
    return true;
}

void HttpResponseReader::parse_header() {
    size_t pos = 0;
    while (pos < header_.size()) {
        size_t end = header_.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = header_.size();
        const std::string line = header_.substr(pos, end - pos);
        pos = end + 1;
        static const char kName[] = "content-length:";
        if (line.size() < sizeof kName - 1 || strncasecmp(line.c_str(), kName, sizeof kName - 1) != 0) continue;
        size_t at = sizeof kName - 1;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const size_t digits_end = line.find_first_not_of("0123456789", at);
        const std::string digits = line.substr(at, digits_end == std::string::npos ? std::string::npos : digits_end - at);
        if (digits.empty() || digits.size() > 12) continue;
        content_length_ = static_cast<size_t>(std::strtoull(digits.c_str(), nullptr, 10));
    }
}

namespace {

int connect_with_timeout(const http_server_t& server) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(server.host.c_str(), nullptr, &hints, &found) != 0 || !found) return -1;
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    address.sin_port = htons(server.port);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        pollfd pfd{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&pfd, 1, static_cast<int>(scaled_ms(kConnectTimeoutMs))) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, static_cast<int>(scaled_ms(kReceiveTimeoutMs))) != 1) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

bool http_get(const http_server_t& server, const std::string& path, std::string& body, size_t size) {
    body.clear();
    if (size == 0) return false;
    int fd = connect_with_timeout(server);
    if (fd < 0) return false;
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + server.host_header() + "\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, request)) {
        ::close(fd);
        return false;
    }
    HttpResponseReader reader(size);
    char piece[256];
    bool ok = true;
    for (;;) {
        if (reader.body_complete()) break;
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(scaled_ms(kReceiveTimeoutMs)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc != 1) {
            ok = false;  // nothing arrived in time
            break;
        }
        ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            ok = false;  // a reset must not pass as the end of the body
            break;
        }
        if (n == 0) break;
        if (!reader.feed(piece, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) return false;
    body = reader.body();
    // A body cut short of what the header announced is a failed fetch.
    if (reader.content_length()) {
        if (body.size() < *reader.content_length()) {
            body.clear();
            return false;
        }
        body.resize(*reader.content_length());
    }
    return !body.empty();
}

bool manifest_file_name_ok(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '/' || c == '?' || c == '%') return false;
    }
    return true;
}

std::vector<manifest_entry_t> manifest_parse(std::string_view text) {
    std::vector<manifest_entry_t> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        const size_t first = line.find(',');
        if (first == std::string_view::npos || first + 2 > line.size()) continue;
        const size_t second = line.find(',', first + 2);
        if (second == std::string_view::npos || second + 2 > line.size()) continue;
        const size_t third = line.find(',', second + 2);
        if (third == std::string_view::npos) continue;
        manifest_entry_t entry;
        const long version = std::strtol(std::string(line.substr(0, first)).c_str(), nullptr, 10);
        if (version < 0 || version > 0xFFFFFF) continue;
        entry.version = static_cast<int>(version);
        entry.file_name = std::string(line.substr(first + 1, second - first - 1));
        const long long size = std::strtoll(std::string(line.substr(second + 1, third - second - 1)).c_str(), nullptr, 10);
        entry.text = std::string(line.substr(third + 1).substr(0, 31));
        if (size < 1 || size > kMaxFirmwareSize) continue;
        if (!manifest_file_name_ok(entry.file_name)) continue;
        entry.size = static_cast<int>(size);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<stable_entry_t> stable_parse(std::string_view text) {
    std::vector<stable_entry_t> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string line(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        unsigned short id = 0, version = 0;
        std::sscanf(line.c_str(), "%hx,%hu", &id, &version);
        entries.push_back(stable_entry_t{id, version});
    }
    return entries;
}

void cfw_load_http(const http_server_t& server, const manifest_entry_t& entry, cfw_t& file) {
    file = cfw_t{};
    if (entry.size < 1 || entry.size > kMaxFirmwareSize || !manifest_file_name_ok(entry.file_name)) return;
    std::string body;
    // One byte more than listed, so a file of exactly the listed size fits beside its end.
    if (!http_get(server, "/firmware/" + entry.file_name, body, static_cast<size_t>(entry.size) + 1)) return;
    cfw_load_data(body, file);
}

}  // namespace plovet
