#include "core/ExecutablePath.h"

#include <string_view>

namespace tavrel {

std::filesystem::path executablePath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : canonical;
}

std::filesystem::path executableDirectory() { return executablePath().parent_path(); }

std::string executableName() {
    std::string name = executablePath().filename().string();
    // The kernel's mark on a file that is gone, not part of the name.
    constexpr std::string_view kGone = " (deleted)";
    if (name.ends_with(kGone)) name.resize(name.size() - kGone.size());
    return name;
}

}  // namespace tavrel
