// The console's number and word readers.
#include "FuzzInput.h"
#include "dock/Cli.h"

// Every reader gets the same bytes, and their results are thrown away: only a crash or undefined
// behaviour counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(tavrel::fuzz::text(data, size));
    tavrel::cli::toDouble(input);
    tavrel::cli::toLong(input);
    tavrel::cli::trim(input);
    tavrel::cli::splitWords(input);
    return 0;
}
