#pragma once

// Dock state, events and a streaming session fed record lines by hand: no port,
// no loop run.

#include "dock/Cli.h"
#include "dock/DockSession.h"
#include "dock/DockState.h"
#include "dock/EventLog.h"

#include <asio/io_context.hpp>

#include <string>
#include <vector>

namespace recordtest {

// Events as clients see them.
inline std::vector<nlohmann::json> asJson(const std::vector<tavrel::EventLog::Event>& events) {
    std::vector<nlohmann::json> objects;
    for (const auto& event : events) objects.push_back(tavrel::EventLog::toJson(event));
    return objects;
}

// An attached device that shows clients the given view.
inline tavrel::attached::AttachedDevice shown(nlohmann::json view) { return {"", std::nullopt, std::move(view)}; }

// A dock's state and events, fed record lines the way a streaming session routes them.
struct Records {
    void feed(const std::string& lines) {
        std::size_t start = 0;
        while (start < lines.size()) {
            std::size_t end = lines.find('\n', start);
            if (end == std::string::npos) end = lines.size();
            const auto record = tavrel::cli::parseStreamLine(tavrel::cli::trim(lines.substr(start, end - start)));
            start = end + 1;
            if (!record) continue;
            if (record->type == 'T') {
                events.record(*record, state.uptimeSeconds());
            } else {
                state.apply(*record);
                if (record->type == 'B') events.noteUptime(state.uptimeSeconds());
            }
        }
    }
    tavrel::DockState state{"4"};
    tavrel::EventLog events;
};

// A session that streams, fed bytes the way its link hands them on.
struct Streaming {
    Streaming() : session(io, "4") { seam().markStreaming(true); }
    void feed(const std::string& bytes) { session.onData(bytes); }
    tavrel::DockSession::ForTests seam() { return {session}; }
    asio::io_context io;
    tavrel::DockSession session;
};

}  // namespace recordtest
