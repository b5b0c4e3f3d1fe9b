// An HTTP response arriving in pieces: the first byte sets the piece length (1..16),
// the first line is also read as a server setting.
#include "FuzzInput.h"
#include "Http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 16 + 1;
    std::string_view input = tavrel::fuzz::text(data + 1, size - 1);
    plovet::http_parse_server(input.substr(0, input.find('\n')));

    constexpr size_t kSize = 1024;
    plovet::HttpResponseReader reader(kSize);
    while (!input.empty()) {
        const size_t n = std::min(piece, input.size());
        if (!reader.feed(input.data(), n)) break;
        input.remove_prefix(n);
    }
    // The body never outgrows the buffer less one byte.
    if (reader.body().size() > kSize - 1) __builtin_trap();
    if (reader.header_done()) reader.body_complete();
    return 0;
}
