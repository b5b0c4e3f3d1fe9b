// The MTP sweep's texts: the request as the child reads it (a bad one throws, which
// the child turns into exit status 2), and the child's reply as the service reads it.
#include "FuzzInput.h"
#include "devices/android/MtpSweep.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(tavrel::fuzz::text(data, size));
    try {
        const auto targets = tavrel::devices::mtp::parseRequest(text);
        // Whatever was read can be written back as one line of valid JSON.
        if (targets) (void)nlohmann::json::parse(tavrel::devices::mtp::replyFor(*targets));
    } catch (const std::exception&) {}
    (void)tavrel::devices::mtp::answerFor(text, "1-2.1.3");
    return 0;
}
