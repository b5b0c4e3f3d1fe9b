/*
 * Opens a device library by trying candidate paths in order with dlopen, looks functions up with
 * dlsym, and closes the handle when the holder is destroyed.
 */
#include "devices/SharedLibrary.h"

#include <dlfcn.h>

#include <filesystem>

#include "core/ExecutablePath.h"

namespace tavrel::devices {

SharedLibrary::~SharedLibrary() {
    if (handle) dlclose(handle);
    handle = nullptr;
}

void* SharedLibrary::symbol(const char* name) const { return lookUpSymbol(handle, name); }

void* lookUpSymbol(void* handle, const char* name) { return handle ? dlsym(handle, name) : nullptr; }

// Example: names {"libx.so"} with the program in /opt/t/bin gives /opt/t/bin/lib/libx.so,
// /opt/t/bin/libx.so, then the bare libx.so for the loader's search.
bool loadFirstLibrary(SharedLibrary& library, const std::vector<std::string>& names) {
    std::vector<std::string> candidates;
    const std::string directory = tavrel::executableDirectory().string();
    if (!directory.empty()) {
        const std::filesystem::path folder(directory);
        for (const auto& name : names) {
            candidates.push_back((folder / "lib" / name).string());
            candidates.push_back((folder / name).string());
        }
    }
    candidates.insert(candidates.end(), names.begin(), names.end());

    for (const auto& candidate : candidates) {
        // RTLD_LOCAL keeps the library's symbols out of later lookups by other libraries;
        // RTLD_LAZY binds each function at its first call.
        library.handle = dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (library.handle) {
            library.path = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace tavrel::devices
