// A raw netlink uevent as the hotplug monitor receives it.
#include "FuzzInput.h"
#include "usb/UsbMonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavrel::usb::isHotplugUevent(tavrel::fuzz::text(data, size));
    return 0;
}
