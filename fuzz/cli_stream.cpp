// A record line of the dock's stream, and every reading of its fields.
#include "FuzzInput.h"
#include "dock/Cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto record = tavrel::cli::parseStreamLine(std::string(tavrel::fuzz::text(data, size)));
    if (!record) return 0;
    for (const auto& [key, value] : record->fields) {
        record->text(key);
        record->number(key);
        record->integer(key);
    }
    record->number(record->subject);
    return 0;
}
