#include "devices/child/ChildMode.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

#include "core/ChildProcess.h"
#include "devices/child/Runner.h"

namespace tavrel::devices::child {
namespace {

// Asks the kernel to end this process when its parent goes, then checks that the
// parent is still the one that started it: had the service died before that, the
// child would run on with nobody to answer.
bool bindToParent() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* parent = std::getenv(kParentVariable);
    return parent == nullptr || std::to_string(getppid()) == parent;
}

}  // namespace

ChildMode::ChildMode() {
    if (!bindToParent()) return;
    // Whatever a device library prints must not end up in the reply: standard
    // output becomes a copy of standard error, and the reply goes to the
    // descriptor kept aside.
    replyFd_ = dup(1);
    if (replyFd_ >= 0) dup2(2, 1);
}

ChildMode::~ChildMode() {
    if (replyFd_ >= 0) close(replyFd_);
}

std::optional<std::string> ChildMode::readRequest(std::size_t most) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            if (text.size() > most) return std::nullopt;
        } else if (n == 0 || errno != EINTR) {
            return text;
        }
    }
}

void ChildMode::reply(const std::string& text) {
    if (replyFd_ < 0) return;
    writeAll(replyFd_, text);
    close(replyFd_);
    replyFd_ = -1;
}

}  // namespace tavrel::devices::child
