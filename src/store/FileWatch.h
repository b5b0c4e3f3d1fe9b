#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace tavrel::store {

// Watches a file's folder for the file's name being moved, created or removed
// (and for the folder itself going), and calls changed, on a thread of its own,
// after each batch of such changes. Without inotify (a limit reached) nothing
// is watched and changed is never called.
class FileWatch {
public:
    FileWatch(const std::filesystem::path& file, std::function<void()> changed);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    bool watching() const { return thread.joinable(); }

private:
    void run();

    std::string name;
    std::function<void()> changed;
    int notify = -1;
    int stop = -1;
    std::thread thread;
};

}  // namespace tavrel::store
