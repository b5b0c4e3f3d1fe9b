// A scripted stand-in for the firmware updater, for the runner's tests. It
// writes what it was given and what it holds to a log, prints chosen output and
// ends the chosen way. Everything comes from the environment:
//   UPDATERSTUB_LOG            file to append to: "arg <argument>" per argument,
//                              "fds <open descriptors>", "stdin <target>", the
//                              "SigBlk:" and "SigIgn:" lines of /proc/self/status,
//                              "grandchild <pid>", then "ready"
//   UPDATERSTUB_OUT            text for standard output; "\x01" in it pauses 30 ms
//                              between writes, so the reader gets separate chunks
//   UPDATERSTUB_ERR            text for standard error, written after that
//   UPDATERSTUB_IGNORE_TERM    "1": SIGTERM is ignored
//   UPDATERSTUB_GRANDCHILD_MS  leave a grandchild behind that keeps the output
//                              open for this long
//   UPDATERSTUB_SLEEP_MS       wait this long before ending
//   UPDATERSTUB_SIGNAL         end by this signal
//   UPDATERSTUB_EXIT           exit status otherwise (default 0)

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int envNumber(const char* name, int fallback) {
    const std::string value = env(name);
    return value.empty() ? fallback : std::atoi(value.c_str());
}

std::string openDescriptors() {
    std::string list;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return "?";
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == own) continue;
        list += (list.empty() ? "" : " ") + std::string(entry->d_name);
    }
    ::closedir(folder);
    return list;
}

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void writePieces(int fd, const std::string& text) {
    size_t start = 0;
    while (true) {
        const size_t cut = text.find('\x01', start);
        writeAll(fd, text.substr(start, cut - start));
        if (cut == std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        start = cut + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, so that a test's early SIGTERM already finds it ignored.
    if (env("UPDATERSTUB_IGNORE_TERM") == "1") ::signal(SIGTERM, SIG_IGN);
    // Before anything of ours is opened: what we were started with.
    const std::string descriptors = openDescriptors();
    char target[256] = {};
    if (::readlink("/proc/self/fd/0", target, sizeof target - 1) < 0) target[0] = '?';

    std::ofstream log;
    if (!env("UPDATERSTUB_LOG").empty()) log.open(env("UPDATERSTUB_LOG"), std::ios::app);
    for (int i = 0; i < argc; ++i) log << "arg " << argv[i] << '\n';
    log << "fds " << descriptors << '\n';
    log << "stdin " << target << '\n';
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) log << line << '\n';
    }

    const int grandchildMs = envNumber("UPDATERSTUB_GRANDCHILD_MS", 0);
    if (grandchildMs > 0) {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(grandchildMs));
            ::_exit(0);
        }
        log << "grandchild " << grandchild << '\n';
    }
    log << "ready" << std::endl;

    writePieces(STDOUT_FILENO, env("UPDATERSTUB_OUT"));
    writePieces(STDERR_FILENO, env("UPDATERSTUB_ERR"));

    const int sleepMs = envNumber("UPDATERSTUB_SLEEP_MS", 0);
    if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));

    const int sig = envNumber("UPDATERSTUB_SIGNAL", 0);
    if (sig > 0) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    return envNumber("UPDATERSTUB_EXIT", 0);
}
