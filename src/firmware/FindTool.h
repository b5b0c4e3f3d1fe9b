#pragma once

#include <filesystem>
#include <string>

namespace tavrel::firmware {

// The updater executable, "plovet". A configured path (the "--plovet" option) is
// the only candidate when given. Otherwise: beside this program, in its "tools"
// folder, in "../tools", then each folder of PATH. Only regular files we may
// execute count. Empty when none is found.
std::string findTool(const std::string& configured);

// The same search with this program's own path and the PATH value handed in
// (an empty path skips the search beside it, nullptr means no PATH).
std::string findTool(const std::string& configured, const std::filesystem::path& executable, const char* searchPath);

// A regular file (links followed) that this process may execute.
bool isRunnable(const std::filesystem::path& path);

}  // namespace tavrel::firmware
