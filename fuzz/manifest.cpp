// The firmware server's manifest.
#include "FuzzInput.h"
#include "Http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = tavrel::fuzz::text(data, size);
    for (const auto& entry : plovet::manifest_parse(input)) {
        // Only names fit for a request path come out.
        if (!plovet::manifest_file_name_ok(entry.file_name)) __builtin_trap();
    }
    plovet::manifest_file_name_ok(input);
    return 0;
}
