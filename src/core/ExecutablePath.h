#pragma once

#include <filesystem>
#include <string>

namespace tavrel {

// This program's own file, from /proc/self/exe; empty when it cannot be read.
// Once the file has been replaced (an upgrade while we run) it names a file that
// is gone, with " (deleted)" after it: fine for finding the folder, useless to run.
std::filesystem::path executablePath();

// The folder that holds it; empty when the path cannot be read.
std::filesystem::path executableDirectory();

// This program's file name ("tavrel"), also once the file has been replaced;
// empty when it cannot be read.
std::string executableName();

// What to execute to start this very program again: the kernel's link to the
// file this process runs, which still works after the file on disk has been
// replaced or removed, and always gives the same version as the running one.
inline constexpr const char* kThisProgram = "/proc/self/exe";

}  // namespace tavrel
