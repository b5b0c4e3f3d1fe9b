#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Firmware.h"

namespace plovet {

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
// the first run of four bytes that are each a carriage return or a line feed.
class HttpResponseReader {
public:
    explicit HttpResponseReader(size_t size) : size_(size) {}
    // False once the body no longer fits the buffer (size minus 1 bytes).
    bool feed(const char* data, size_t n);
    bool header_done() const { return header_done_; }
    // The Content-Length the header announced, when it did.
    std::optional<size_t> content_length() const { return content_length_; }
    bool body_complete() const { return content_length_ && body_.size() >= *content_length_; }
    const std::string& body() const { return body_; }

private:
    void parse_header();
    size_t size_;
    bool header_done_ = false;
    int run_ = 0;
    std::string header_;
    std::string body_;
    std::optional<size_t> content_length_;
};

// Fetches the resource; true when a body of at least one byte arrived whole.
bool http_get(const http_server_t& server, const std::string& path, std::string& body, size_t size);

std::vector<manifest_entry_t> manifest_parse(std::string_view text);
std::vector<stable_entry_t> stable_parse(std::string_view text);
bool manifest_file_name_ok(std::string_view name);
void cfw_load_http(const http_server_t& server, const manifest_entry_t& entry, cfw_t& file);

constexpr size_t kListBufferSize = 102400;
constexpr int kMaxFirmwareSize = 8 * 1024 * 1024;
constexpr int64_t kConnectTimeoutMs = 10000;
constexpr int64_t kReceiveTimeoutMs = 10000;

}  // namespace plovet
