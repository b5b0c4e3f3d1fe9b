#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Firmware.h"

namespace plovet {

constexpr size_t kListBufferSize = 102400;
constexpr int kMaxFirmwareSize = 8 * 1024 * 1024;
constexpr int64_t kConnectTimeoutMs = 10000;
constexpr int64_t kReceiveTimeoutMs = 10000;
// Each fetch ends by its deadline however slowly the bytes come: the lists are small,
// a firmware file may take a while on a slow link. Tests shorten these and the two
// time-outs above through PLOVET_TEST_TIME_SCALE (scaled_ms).
constexpr int64_t kListDeadlineMs = 60000;
constexpr int64_t kFirmwareDeadlineMs = 120000;
// A status line and header fields beyond this are no reply of a firmware server.
constexpr size_t kMaxHeaderSize = 16384;
// Longest chunk-size line (or trailer line) taken.
constexpr size_t kMaxChunkLine = 256;

struct manifest_entry_t {
    int version = 0;
    std::string file_name;
    int size = 0;
    std::string text;
};

struct stable_entry_t {
    uint16_t hardware_id = 0;
    uint16_t version = 0;
};

// The firmware server from PLOVET_FIRMWARE_SERVER=host[:port]; none when unset or empty.
struct http_server_t {
    std::string host;
    uint16_t port = 80;
    std::string host_header() const;
};
std::optional<http_server_t> http_server_from_env();
std::optional<http_server_t> http_parse_server(std::string_view text);

// Splits a response into header and body as it arrives in pieces: the header ends at
// the first run of four bytes that are each a carriage return or a line feed. A chunked
// body is decoded; other transfer codings are refused.
class HttpResponseReader {
public:
    explicit HttpResponseReader(size_t size) : size_(size) {}
    // False once the response cannot be taken: a header longer than kMaxHeaderSize, a
    // body that no longer fits the buffer (size minus 1 bytes), a transfer coding other
    // than chunked, or chunk framing that does not parse.
    bool feed(const char* data, size_t n);
    bool header_done() const { return header_done_; }
    // The status code of the status line; 0 when there is none that reads.
    int status() const { return status_; }
    // The Content-Length the header announced, when it did.
    std::optional<size_t> content_length() const { return content_length_; }
    bool chunked() const { return chunked_; }
    // The reply says where its body ends (Content-Length or chunked) ...
    bool length_given() const { return chunked_ || content_length_; }
    // ... and all of it has arrived.
    bool body_complete() const {
        return chunked_ ? chunk_state_ == Chunk::Done : content_length_ && body_.size() >= *content_length_;
    }
    const std::string& body() const { return body_; }

private:
    enum class Chunk { Size, Data, DataEnd, Trailer, Done };
    bool parse_header();
    bool feed_chunked(const char* data, size_t n);
    bool append(const char* data, size_t n);
    size_t size_;
    bool header_done_ = false;
    int run_ = 0;
    std::string header_;
    std::string body_;
    std::optional<size_t> content_length_;
    int status_ = 0;
    bool chunked_ = false;
    Chunk chunk_state_ = Chunk::Size;
    std::string chunk_line_;
    size_t chunk_left_ = 0;
    size_t trailer_size_ = 0;
};

// Fetches the resource; true when a status 200 reply brought a body of at least one
// byte whole within deadline_ms. length_given (when asked) tells whether the reply gave
// the body's end; without it the body is whatever came before the server closed.
bool http_get(const http_server_t& server, const std::string& path, std::string& body, size_t size,
              int64_t deadline_ms = kListDeadlineMs, bool* length_given = nullptr);

std::vector<manifest_entry_t> manifest_parse(std::string_view text);
std::vector<stable_entry_t> stable_parse(std::string_view text);
bool manifest_file_name_ok(std::string_view name);
void cfw_load_http(const http_server_t& server, const manifest_entry_t& entry, cfw_t& file);

}  // namespace plovet
