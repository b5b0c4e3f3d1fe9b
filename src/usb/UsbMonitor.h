#pragma once

// A standard header before asio's: asio picks its allocator from what the standard
// library has already declared, and every file must see the same choice.
#include <functional>
#include <memory>
#include <string_view>

#include <asio/io_context.hpp>

#include "usb/Registry.h"

namespace tavrel::usb {

// Tells the service that the USB tree may have changed. A thread of its own watches USB
// devices and serial device nodes coming and going (netlink uevents, inotify on the device
// node folder and on the sysfs device list); the change callback runs on the event loop
// once 300 ms have passed without a further change, and at the latest 2 s after the first
// change of a burst that does not settle.
class UsbMonitor {
public:
    // Watches the registry under roots; a fixture tree is watched without netlink.
    UsbMonitor(asio::io_context& io, Roots roots, std::function<void()> onChange);
    ~UsbMonitor();
    UsbMonitor(const UsbMonitor&) = delete;
    UsbMonitor& operator=(const UsbMonitor&) = delete;

    // Starts the watching thread; does nothing when it already runs. Throws
    // std::runtime_error, saying why, when no source of notices can be set up at all,
    // and when the thread does not come up within about a second.
    void start();
    // On the loop's thread: drops a pending change and ends the thread. Harmless at any time.
    void stop();

    struct Impl;

private:
    // Shared so that work posted to the loop can tell whether the monitor still exists.
    std::shared_ptr<Impl> impl;
};

// True for a kernel uevent (the raw netlink message) that announces a USB device or a
// tty arriving or leaving.
bool isHotplugUevent(std::string_view message);

}  // namespace tavrel::usb
