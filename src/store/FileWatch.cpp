/*
 * Watches the folder that holds a file through inotify, on a thread of its own, and calls changed
 * once for each drained read that touched the file's name or the folder itself. An eventfd wakes
 * that thread so the destructor can stop and join it. When inotify, the eventfd or the watch
 * cannot be set up, no thread starts and the destructor only closes descriptors.
 */
#include "store/FileWatch.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace tavrel::store {

FileWatch::FileWatch(const std::filesystem::path& file, std::function<void()> changed)
    : name(file.filename().string()), changed(std::move(changed)) {
    // A bare name has no folder part, so "history.sqlite" watches ".".
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (notify < 0 || stop < 0 ||
        ::inotify_add_watch(
            notify, folder.c_str(),
            IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
        return;
    thread = std::thread([this] { run(); });
}

FileWatch::~FileWatch() {
    if (thread.joinable()) {
        const std::uint64_t one = 1;
        // Retried on EINTR so that the thread surely sees the stop before join waits for it.
        while (::write(stop, &one, sizeof one) < 0 && errno == EINTR) {}
        thread.join();
    }
    if (notify >= 0) ::close(notify);
    if (stop >= 0) ::close(stop);
}

void FileWatch::run() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[] = {{notify, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A stop wins over pending events: they are not read or reported.
        if (fds[1].revents != 0) return;
        bool hit = false;
        ssize_t got;
        while ((got = ::read(notify, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // The folder itself gone or moved, or events lost: the file may have gone too.
                if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) != 0 ||
                    (event->len > 0 && name == event->name))
                    hit = true;
                // Each record is the fixed header followed by len bytes of name, so the next one
                // starts after both.
                at += sizeof(inotify_event) + event->len;
            }
        }
        if (hit) changed();
        // The folder is gone: nothing more will come.
        if (got < 0 && errno != EAGAIN && errno != EINTR) return;
    }
}

}  // namespace tavrel::store
