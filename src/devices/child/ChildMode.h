#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The child's side of a probe child: what every child mode does around its own
// work. Made first thing in the mode's entry point.
namespace tavrel::devices::child {

class ChildMode {
public:
    // Asks the kernel to end this process when the service goes, and keeps the
    // standard output aside for the reply: from here on whatever a device library
    // prints on standard output goes to standard error, which the child shares with
    // the service.
    ChildMode();
    ~ChildMode();
    ChildMode(const ChildMode&) = delete;
    ChildMode& operator=(const ChildMode&) = delete;

    // False when the service that started this child is gone already, or the
    // standard output could not be kept aside; the mode then ends with status 2.
    bool ready() const { return replyFd_ >= 0; }

    // All of standard input; nullopt when it holds more than `most` bytes.
    std::optional<std::string> readRequest(std::size_t most);
    // Writes the whole reply to the kept standard output and closes it.
    void reply(const std::string& text);

private:
    int replyFd_ = -1;
};

}  // namespace tavrel::devices::child
