#pragma once

// The states of a dock's control port and of its firmware operation, and the words
// clients see for them: the only place those words are spelled.
namespace tavrel {

enum class SerialState {
    Closed,       // no port open: none yet, closed on purpose, or the dock is in its bootloader
    Open,         // the console session runs on it
    Error,        // opening or using it failed; tried again later
    Unavailable,  // the dock shows no control port at all
};

enum class FirmwareState {
    Idle,        // nothing runs; the last operation, if any, succeeded
    Installing,  // accepted: from the hand-over until the updater ends
    Failed,      // the last operation failed; its error is kept
};

constexpr const char* toWire(SerialState state) {
    switch (state) {
    case SerialState::Closed: return "closed";
    case SerialState::Open: return "open";
    case SerialState::Error: return "error";
    case SerialState::Unavailable: return "unavailable";
    }
    return "closed";
}

constexpr const char* toWire(FirmwareState state) {
    switch (state) {
    case FirmwareState::Idle: return "idle";
    case FirmwareState::Installing: return "installing";
    case FirmwareState::Failed: return "failed";
    }
    return "idle";
}

}  // namespace tavrel
