#pragma once

#include <string>
#include <vector>

// Device libraries are never linked: they are looked for by file name when a probe
// is built and every function is bound by name, so a missing library only switches
// its kind of device details off.
namespace tavrel::devices {

// One opened shared library; closes it when destroyed. Never copied, or two
// holders would close one handle twice.
struct SharedLibrary {
    void* handle = nullptr;
    std::string path;  // the candidate string that opened it

    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The exported function of that exact name; null when absent or nothing is loaded.
    void* symbol(const char* name) const;
};

// Opens the first candidate that loads: for each name the program's lib/ folder,
// then the program's folder; after all of those, each bare name along the loader's
// own search paths. Logs nothing.
bool loadFirstLibrary(SharedLibrary& library, const std::vector<std::string>& names);

// dlsym with the exact exported name; null when absent or when handle is null.
void* lookUpSymbol(void* handle, const char* name);

// Binds one function pointer by name (null when absent).
template <typename Function>
void bindSymbol(Function& function, void* handle, const char* name) {
    function = reinterpret_cast<Function>(lookUpSymbol(handle, name));
}

}  // namespace tavrel::devices
