// The firmware server's list of stable versions per model.
#include "FuzzInput.h"
#include "Http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plovet::stable_parse(tavrel::fuzz::text(data, size));
    return 0;
}
