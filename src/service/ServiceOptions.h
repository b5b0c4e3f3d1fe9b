#pragma once

#include "store/Store.h"
#include "usb/Registry.h"

#include <string>

namespace tavrel {

struct ServiceOptions {
    std::string socketPath;
    bool deviceDetails = true;
    std::string updaterPath;  // empty: look for plovet beside this program, then on PATH
    bool history = true;
    store::Options storeOptions;
    // Where the USB registry is read (test settings may name a fixture tree).
    usb::Roots usbRoots;
};

}  // namespace tavrel
