#pragma once

#include <filesystem>

namespace tavrel {

// This program's own file, from /proc/self/exe; empty when it cannot be read.
std::filesystem::path executablePath();

}  // namespace tavrel
