/*
 * Fetches firmware lists and firmware files from an HTTP/1.1 server over a plain TCP socket.
 * http_get sets one absolute deadline, connects without blocking, sends a GET with Connection:
 * close, then feeds each received piece into HttpResponseReader. The reader separates the header
 * from the body, reads the status, Content-Length and chunked framing, and keeps the body within
 * the caller's buffer size. The manifest and stable parsers turn comma-separated lines into
 * entries and drop lines that do not read. cfw_load_http downloads the file a manifest entry names
 * and passes the whole text to cfw_load_data.
 */
#include "Http.h"

#include <algorithm>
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

// Port 80 is left out of the Host value, so host "fw" on port 8080 gives "fw:8080" and on port 80
// gives just "fw".
std::string http_server_t::host_header() const { return port == 80 ? host : host + ":" + std::to_string(port); }

// The last colon splits host from port, so "fw.local:8080" gives host "fw.local" and port 8080,
// and text without a colon keeps port 80. An empty host, an empty port, more than five characters,
// any non-digit, or a value outside 1..65535 yields none.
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
    // An empty variable also yields none, because the parser refuses empty text.
    return http_parse_server(env);
}

// Header bytes are collected one at a time, and run_ counts consecutive CR or LF bytes, so
// "\r\n\r\n" ends the header. Any bytes left in the same piece go straight to the body path.
bool HttpResponseReader::feed(const char* data, size_t n) {
    size_t i = 0;
    while (!header_done_ && i < n) {
        const char c = data[i++];
        header_.push_back(c);
        run_ = (c == '\r' || c == '\n') ? run_ + 1 : 0;
        if (run_ == 4) {
            header_done_ = true;
            if (!parse_header()) return false;
        } else if (header_.size() >= kMaxHeaderSize) {
            return false;
        }
    }
    // Either every byte went into the header, or the header was already done and the piece was
    // empty.
    if (i >= n) return true;
    if (chunked_) return feed_chunked(data + i, n - i);
    return append(data + i, n - i);
}

bool HttpResponseReader::append(const char* data, size_t n) {
    // The body never holds more than size_ - 1 bytes, so a size_ of 1 admits no body at all.
    // http_get refuses a size of 0 before it builds a reader.
    if (body_.size() + n > size_ - 1) return false;
    body_.append(data, n);
    return true;
}

namespace {

bool starts_with_nocase(const std::string& line, const char* name) {
    const size_t length = std::strlen(name);
    return line.size() >= length && strncasecmp(line.c_str(), name, length) == 0;
}

// Trims spaces and tabs from both ends of the text that starts at `from`. A tail made only of
// blanks gives an empty string.
std::string trimmed(const std::string& text, size_t from) {
    size_t begin = text.find_first_not_of(" \t", from);
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

// Lines are split at each CR or LF, so a "\r\n" pair leaves an empty line between them. That line
// matches no field and is skipped.
bool HttpResponseReader::parse_header() {
    size_t pos = 0;
    bool first = true;
    bool other_coding = false;
    while (pos < header_.size()) {
        size_t end = header_.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = header_.size();
        const std::string line = header_.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            first = false;
            // "HTTP/1.1 200 OK": three digits after the version.
            if (line.compare(0, 5, "HTTP/") == 0) {
                const size_t space = line.find(' ');
                // The status is taken only if the three characters after the first space are
                // digits and are followed by the end of the line or a space. For example,
                // "HTTP/1.1 200 OK" gives 200, while "HTTP/1.1 20 OK" leaves 0.
                if (space != std::string::npos && line.size() >= space + 4 &&
                    line.find_first_not_of("0123456789", space + 1) >= space + 4 &&
                    (line.size() == space + 4 || line[space + 4] == ' '))
                    status_ = std::atoi(line.substr(space + 1, 3).c_str());
            }
            continue;
        }
        if (starts_with_nocase(line, "transfer-encoding:")) {
            // 18 is the length of "transfer-encoding:". A list such as "gzip, chunked" counts as
            // another coding and makes the header fail.
            if (strcasecmp(trimmed(line, 18).c_str(), "chunked") == 0) {
                chunked_ = true;
            } else {
                other_coding = true;
            }
            continue;
        }
        static const char kName[] = "content-length:";
        if (!starts_with_nocase(line, kName)) continue;
        size_t at = sizeof kName - 1;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const size_t digits_end = line.find_first_not_of("0123456789", at);
        const std::string digits =
            line.substr(at, digits_end == std::string::npos ? std::string::npos : digits_end - at);
        // The value's digits run up to the first non-digit. A value with no digits or with more
        // than 12 is ignored, and a later Content-Length field replaces an earlier one.
        if (digits.empty() || digits.size() > 12) continue;
        content_length_ = static_cast<size_t>(std::strtoull(digits.c_str(), nullptr, 10));
    }
    // Nothing but chunked is decoded (the request asks for no other coding).
    if (other_coding) return false;
    // The chunks, not a Content-Length beside them, give the body's end.
    if (chunked_) content_length_.reset();
    return true;
}

// The chunk states run in order: Size reads a hex line, Data copies that many bytes, DataEnd
// expects the empty line after the data, and Trailer reads lines until an empty one. chunk_line_
// survives between calls, so a size line split across two received pieces still parses.
bool HttpResponseReader::feed_chunked(const char* data, size_t n) {
    size_t i = 0;
    while (i < n) {
        switch (chunk_state_) {
        case Chunk::Data: {
            const size_t take = std::min(chunk_left_, n - i);
            if (!append(data + i, take)) return false;
            i += take;
            chunk_left_ -= take;
            if (chunk_left_ == 0) chunk_state_ = Chunk::DataEnd;
            break;
        }
        case Chunk::Done: return true;  // anything after the last chunk is not body
        default: {
            const char c = data[i++];
            if (c != '\n') {
                if (chunk_line_.size() >= kMaxChunkLine) return false;
                chunk_line_.push_back(c);
                break;
            }
            std::string line;
            line.swap(chunk_line_);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (chunk_state_ == Chunk::DataEnd) {
                // Every chunk's data ends with a line end of its own.
                if (!line.empty()) return false;
                chunk_state_ = Chunk::Size;
            } else if (chunk_state_ == Chunk::Trailer) {
                // The 2 counts each line's end against the same bound that limits the header.
                trailer_size_ += line.size() + 2;
                if (trailer_size_ > kMaxHeaderSize) return false;
                if (line.empty()) chunk_state_ = Chunk::Done;
            } else {
                // "1a3;name=value": the size in hexadecimal, extensions ignored.
                const std::string size = trimmed(line.substr(0, line.find(';')), 0);
                if (size.empty() || size.size() > 8 ||
                    size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return false;
                // For example, "1a3;name=value" gives 419 data bytes. A size that would push the
                // body past size_ - 1 is refused here, before any of its bytes are copied.
                chunk_left_ = static_cast<size_t>(std::strtoul(size.c_str(), nullptr, 16));
                // A zero size is the last chunk, and the trailer lines follow it.
                if (chunk_left_ == 0) {
                    chunk_state_ = Chunk::Trailer;
                } else if (body_.size() + chunk_left_ > size_ - 1) {
                    return false;
                } else {
                    chunk_state_ = Chunk::Data;
                }
            }
            break;
        }
        }
    }
    return true;
}

namespace {

// What is left of the fetch's deadline, never more than `step` (a single wait's bound).
int poll_ms(int64_t deadline, int64_t step) {
    // For example, with 5000 ms left and a step of 10000 this gives 5000. Once the deadline has
    // passed it gives 0, so poll returns at once and the caller fails.
    const int64_t left = deadline - get_absolute_time();
    if (left <= 0) return 0;
    return static_cast<int>(std::min(left, step));
}

// Resolves IPv4 addresses only and tries just the first result. A connect still in progress is
// waited on until the socket is writable, and SO_ERROR then tells whether the connection was
// actually made.
int connect_with_timeout(const http_server_t& server, int64_t deadline) {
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
        if (::poll(&pfd, 1, poll_ms(deadline, scaled_ms(kConnectTimeoutMs))) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool send_all(int fd, const std::string& data, int64_t deadline) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a signal that
        // would end the process.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The socket is non-blocking, so a full send buffer gives EAGAIN. The loop then waits for
        // room, bounded by the shared deadline.
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, poll_ms(deadline, scaled_ms(kReceiveTimeoutMs))) != 1) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

bool http_get(const http_server_t& server, const std::string& path, std::string& body, size_t size, int64_t deadline_ms,
              bool* length_given) {
    // The body is cleared at the start, so every failure path leaves it empty except the one at
    // the end when the header's length runs short.
    body.clear();
    if (length_given) *length_given = false;
    if (size == 0) return false;
    // One absolute deadline covers connecting, sending and receiving, so slow progress in several
    // phases cannot add up beyond deadline_ms.
    const int64_t deadline = get_absolute_time() + deadline_ms;
    int fd = connect_with_timeout(server, deadline);
    if (fd < 0) return false;
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + server.host_header() + "\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, request, deadline)) {
        ::close(fd);
        return false;
    }
    HttpResponseReader reader(size);
    char piece[256];
    bool ok = true;
    for (;;) {
        // Reading stops once the announced body has arrived, so a server that keeps the connection
        // open is not waited on.
        if (reader.body_complete()) break;
        const int wait = poll_ms(deadline, scaled_ms(kReceiveTimeoutMs));
        if (wait <= 0) {
            ok = false;  // the whole fetch took too long, however steadily bytes came
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, wait);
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
        // The peer closed. This is the normal end of a body without a length, and the checks below
        // decide whether that is enough.
        if (n == 0) break;
        if (!reader.feed(piece, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    // An error page, a redirect or any other status is not the resource.
    if (!ok || !reader.header_done() || reader.status() != 200) return false;
    // A chunked body that stopped before its last chunk is cut short.
    if (reader.chunked() && !reader.body_complete()) return false;
    body = reader.body();
    // A body cut short of what the header announced is a failed fetch.
    if (reader.content_length()) {
        if (body.size() < *reader.content_length()) {
            body.clear();
            return false;
        }
        // Extra bytes that came with the last piece are cut off. For example, with Content-Length
        // 10 and 12 bytes received, 10 are kept.
        body.resize(*reader.content_length());
    }
    if (length_given) *length_given = reader.length_given();
    // A status 200 reply with an empty body, including one with Content-Length 0, still counts as
    // a failure.
    return !body.empty();
}

// Rejects control bytes, space, DEL, '/', '?' and '%', so the name is placed in the request path
// as a single plain segment.
bool manifest_file_name_ok(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '/' || c == '?' || c == '%') return false;
    }
    return true;
}

// Each line reads "version,name,size,text". The name and the size must each have at least one
// character, while the text may be empty and may contain commas. For example,
// "123,a.cfw,4096,Release" gives version 123, name "a.cfw" and size 4096. A version outside
// 0..0xFFFFFF, a size outside 1..kMaxFirmwareSize, or a bad name drops the line.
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
        const long long size =
            std::strtoll(std::string(line.substr(second + 1, third - second - 1)).c_str(), nullptr, 10);
        // The description is cut to 31 characters.
        entry.text = std::string(line.substr(third + 1).substr(0, 31));
        if (size < 1 || size > kMaxFirmwareSize) continue;
        if (!manifest_file_name_ok(entry.file_name)) continue;
        entry.size = static_cast<int>(size);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Each line reads "hex id,decimal version", so "1a2b,7" gives id 0x1A2B and version 7.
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
        // Fields that sscanf cannot read stay 0, and the entry is added anyway.
        std::sscanf(line.c_str(), "%hx,%hu", &id, &version);
        entries.push_back(stable_entry_t{id, version});
    }
    return entries;
}

void cfw_load_http(const http_server_t& server, const manifest_entry_t& entry, cfw_t& file) {
    // Resetting first leaves the file invalid on every early return below.
    file = cfw_t{};
    if (entry.size < 1 || entry.size > kMaxFirmwareSize || !manifest_file_name_ok(entry.file_name)) return;
    std::string body;
    bool length_given = false;
    // One byte more than listed, so a file of exactly the listed size fits beside its end.
    if (!http_get(server, "/firmware/" + entry.file_name, body, static_cast<size_t>(entry.size) + 1,
                  scaled_ms(kFirmwareDeadlineMs), &length_given))
        return;
    // Without a length the close ends the body, and a connection that broke looks the
    // same: only a text that ends with its last part's closing line is whole.
    if (!length_given && !cfw_text_complete(body)) return;
    // cfw_load_data decides validity from the records' checksums.
    cfw_load_data(body, file);
}

}  // namespace plovet
