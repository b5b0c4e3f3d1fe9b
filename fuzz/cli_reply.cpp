// A whole console reply read as a settings listing and as a board map ("bd").
#include "FuzzInput.h"
#include "dock/Cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto reply = tavrel::fuzz::lines(tavrel::fuzz::text(data, size));
    tavrel::cli::parseSettings(reply);
    tavrel::cli::parseBoard(reply);
    return 0;
}
