#pragma once

#include <filesystem>
#include <string>

namespace tavtest {

// A fresh folder under /tmp, removed with everything in it at destruction.
// Short paths on purpose: a Unix socket path must stay under 108 bytes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tv");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes a whole file, creating its folders.
void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);

}  // namespace tavtest
