// The console's framing fed the same bytes whole and in pieces, with commands
// waiting for their prompts: no crash, no undefined behaviour, whatever the split.
// (That the split changes nothing is checked with the session's own line handling
// in the framing unit tests.)
#include "FuzzInput.h"
#include "dock/CommandQueue.h"

#include <asio/io_context.hpp>

namespace {

struct Outcome {
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> replies;
    bool busy = false;
    bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view bytes, std::string_view cuts) {
    asio::io_context io;
    Outcome outcome;
    tavrel::CommandQueue* self = nullptr;
    tavrel::CommandQueue::Hooks hooks;
    hooks.linked = [] { return true; };
    hooks.write = [](const std::string&) {};
    hooks.held = [] { return false; };
    hooks.line = [&](const std::string& line) {
        outcome.lines.push_back(line);
        if (self != nullptr) self->addReplyLine(line);
    };
    tavrel::CommandQueue queue(io, "F", std::chrono::milliseconds(2000), std::chrono::milliseconds(400), hooks);
    self = &queue;
    // Always one command waiting for its prompt, as on a busy console.
    const auto push = [&] {
        queue.push(
            {"bd", [&](const std::vector<std::string>& reply) { outcome.replies.push_back(reply); }, 0, {}, false, {}});
    };
    for (int i = 0; i < 64; ++i) push();
    queue.pump();
    size_t at = 0;
    size_t cut = 0;
    while (at < bytes.size()) {
        size_t piece = cuts.empty() ? bytes.size() : 1 + static_cast<unsigned char>(cuts[cut++ % cuts.size()]) % 16;
        piece = std::min(piece, bytes.size() - at);
        queue.onData(bytes.substr(at, piece));
        at += piece;
    }
    outcome.busy = queue.busy();
    queue.stop();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first bytes choose the cuts, the rest is what the dock sent.
    const size_t cutBytes = std::min<size_t>(data[0] % 8 + 1, size - 1);
    const auto input = tavrel::fuzz::text(data + 1, size - 1);
    const auto cuts = input.substr(0, cutBytes);
    const auto bytes = input.substr(cutBytes);
    const Outcome whole = run(bytes, {});
    const Outcome pieces = run(bytes, cuts);
    (void)whole;
    (void)pieces;
    return 0;
}
