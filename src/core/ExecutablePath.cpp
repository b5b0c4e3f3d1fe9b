#include "core/ExecutablePath.h"

namespace tavrel {

std::filesystem::path executablePath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : canonical;
}

std::filesystem::path executableDirectory() { return executablePath().parent_path(); }

}  // namespace tavrel
