// The dock console's "mfr:" identity reply as plovet reads it.
#include "Device.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plovet::device_t device;
    plovet::device_parse_identity(device, tavrel::fuzz::text(data, size));
    plovet::device_board_total(device);
    return 0;
}
