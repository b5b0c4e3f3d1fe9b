// The console's framing and the matching of answers to the lines written, fed the
// same bytes whole and in pieces, with commands (some of them answered by a settings
// listing) waiting for their prompts and time-outs between some reads: no crash, no
// undefined behaviour, whatever the split. (That the split changes nothing is checked
// with the session's own line handling in the framing unit tests.)
#include "FuzzInput.h"
#include "dock/Cli.h"
#include "dock/CommandQueue.h"
#include "dock/DockSession.h"

#include <asio/io_context.hpp>

namespace {

using tavrel::CommandQueue;

struct Outcome {
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> replies;
    std::vector<std::vector<std::string>> listings;
    bool busy = false;
    bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view bytes, std::string_view cuts) {
    asio::io_context io;
    Outcome outcome;
    CommandQueue* self = nullptr;
    CommandQueue::Hooks hooks;
    hooks.linked = [] { return true; };
    hooks.write = [](const std::string&) {};
    hooks.held = [] { return false; };
    hooks.line = [&](const std::string& line) {
        outcome.lines.push_back(line);
        const std::string trimmed = tavrel::cli::trim(line);
        if (self != nullptr && !trimmed.empty()) self->addReplyLine(trimmed);
    };
    hooks.listingPart = &tavrel::DockSession::listingPart;
    hooks.strayListing = [&](const std::vector<std::string>& lines) { outcome.listings.push_back(lines); };
    CommandQueue queue(io, "F", std::chrono::milliseconds(2000), std::chrono::milliseconds(400), hooks);
    self = &queue;
    // Always commands waiting for their prompts, as on a busy console: a board query,
    // a listing, a write, in turn.
    const auto reply = [&](const std::vector<std::string>& lines) { outcome.replies.push_back(lines); };
    for (int i = 0; i < 64; ++i) {
        switch (i % 3) {
        case 0: queue.push({.text = "bd", .onReply = reply, .retries = 1}); break;
        case 1:
            queue.push(
                {.text = "settings_display",
                 .onReply = reply,
                 .onLateListing = [&](const std::vector<std::string>& lines) { outcome.listings.push_back(lines); },
                 .owns = [i](const std::vector<std::string>&) { return i % 2 == 1; }});
            break;
        default: queue.push({.text = "settings_set local_name x", .onReply = reply}); break;
        }
    }
    queue.expectPrompt("q");
    queue.pump();
    size_t at = 0;
    size_t cut = 0;
    while (at < bytes.size()) {
        const auto choice = cuts.empty() ? 0u : static_cast<unsigned char>(cuts[cut++ % cuts.size()]);
        // Now and then the reply time-out runs out between two reads.
        if (choice >= 0xf0) queue.onTimeout();
        size_t piece = cuts.empty() ? bytes.size() : 1 + choice % 16;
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
