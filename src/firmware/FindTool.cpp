/*
 * Finds the updater executable by trying candidate paths in a fixed order and returning the first
 * that is a regular file this process may execute. A configured path is the only candidate when
 * given. Otherwise three places relative to the running program's folder come first, then each
 * PATH folder from left to right.
 */
#include "firmware/FindTool.h"

#include "core/ExecutablePath.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tavrel::firmware {
namespace {

constexpr const char* kToolName = "plovet";

}  // namespace

bool isRunnable(const std::filesystem::path& path) {
    if (path.empty()) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string findTool(const std::string& configured, const std::filesystem::path& executable, const char* searchPath) {
    // Someone who names the updater means that one: no fallback to another copy.
    if (!configured.empty()) return isRunnable(configured) ? configured : std::string();

    if (!executable.empty()) {
        const auto folder = executable.parent_path();
        for (const auto& candidate :
             {folder / kToolName, folder / "tools" / kToolName, folder.parent_path() / "tools" / kToolName}) {
            if (isRunnable(candidate)) return candidate.string();
        }
    }

    if (searchPath == nullptr) return {};
    std::string_view rest = searchPath;
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view element = rest.substr(0, colon);
        // Empty PATH elements, as from "::" or a leading colon, are skipped rather than read as
        // the current folder.
        if (!element.empty()) {
            const auto candidate = std::filesystem::path(element) / kToolName;
            if (isRunnable(candidate)) return candidate.string();
        }
        // After the last element, or a trailing colon's empty remainder, there is no colon left
        // and the search ends.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

std::string findTool(const std::string& configured) {
    return findTool(configured, executablePath(), std::getenv("PATH"));
}

}  // namespace tavrel::firmware
