#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "dock/Cli.h"
#include "dock/SerialLink.h"

namespace tavrel {

// One dock's console session over its control port: a queue of commands framed
// by the ">>" prompt, time-outs and retries, the record stream and its watchdog,
// the dock state the records describe, and the JSON views of it.
//
// Everything runs on the loop thread. The data members are read directly by the
// DockManager (named, consecutiveTimeouts, identity, portStates.size()).
class DockSession {
public:
    // The session's timings. The defaults are what the product uses; tests may
    // shorten them.
    struct Timings {
        std::chrono::milliseconds replyTimeout{2000};   // prompt expected after a command
        std::chrono::milliseconds retryPause{400};      // before a timed-out command goes again
        std::chrono::milliseconds watchdog{2000};       // stream watchdog period
        std::chrono::milliseconds settle{250};          // after "q", before the next bytes
        std::chrono::milliseconds consoleHold{10000};   // a client's hold on the console
    };

    struct Command {
        std::string text;                                          // without line end
        std::function<void(const std::vector<std::string>&)> onReply;  // may be empty
        int32_t retries = 0;                                       // sends after the first
    };

    struct PortState {
        char state = '.';
        double currentA = 0.0;
        std::optional<double> energyWh;
        std::optional<int64_t> sessionSeconds;
        std::optional<int64_t> finishedSeconds;
    };

    struct PortCaps {
        std::optional<bool> powerDelivery;
        std::optional<double> maxPowerW;
        std::optional<int32_t> map;
    };

    struct Event {
        int64_t sinceBootSeconds = 0;
        std::string type;
        int32_t port = 0;
        std::string at;  // empty while the dock's uptime is unknown
    };

    // Most events kept, and most held for the next tick.
    static constexpr std::size_t kMaxEvents = 200;
    // An unterminated line longer than this is garbage: it is dropped up to its line feed.
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;
    // A board claiming more ports than this is not believed.
    static constexpr int32_t kMaxBoardPorts = 255;

    DockSession(asio::io_context& io, std::string id);
    DockSession(asio::io_context& io, std::string id, Timings timings);
    ~DockSession();

    DockSession(const DockSession&) = delete;
    DockSession& operator=(const DockSession&) = delete;

    // Command queue and reply framing.
    void enqueue(std::string text, std::function<void(const std::vector<std::string>&)> onReply,
                 int retries);
    void pump();
    void onData(std::string_view bytes);
    void handleLine(const std::string& line);
    void completeReply();
    void onTimeout();

    // Lifecycle, board map, stream and watchdog.
    void start(std::shared_ptr<SerialLink> link);
    void askBoard(int retries, bool front);
    void startStream();
    void stopStream();
    void scheduleWatchdog();
    void quiesce();
    void stop();
    std::string setting(const std::string& key) const;

    // A client holds the console (the steady clock is before consoleUntil).
    bool consoleActive() const;

    // Stream records and events.
    bool handleStreamLine(const std::string& line);
    void recordEvent(const cli::StreamRecord& record);
    std::vector<nlohmann::json> takeNewEvents();
    nlohmann::json events() const;
    nlohmann::json eventJson(const Event& event) const;

    // JSON views.
    nlohmann::json status() const;
    nlohmann::json config(const std::string& address) const;
    nlohmann::json firmware() const;
    int physicalPortFor(int hub, int hubPort) const;
    void setUsbDevices(std::map<std::pair<int, int>, nlohmann::json> devices);

    const Timings& timings() const { return timing; }

    asio::io_context& io;
    std::string id;
    std::shared_ptr<SerialLink> link;
    asio::steady_timer watchdogTimer;
    asio::steady_timer replyTimer;
    asio::steady_timer settleTimer;
    asio::steady_timer retryTimer;
    std::deque<Command> queue;
    std::optional<Command> current;
    std::vector<std::string> replyLines;
    std::string rxBuffer;
    std::chrono::steady_clock::time_point consoleUntil{};
    std::string pendingConsole;
    bool streaming = false;
    int64_t streamIntervalMs = 1000;
    bool named = false;
    bool boardMapWarned = false;
    int32_t unnamedTicks = 0;
    int32_t consecutiveTimeouts = 0;
    std::string model;
    std::string hardwareId;
    std::string serialNumber;
    std::string firmwareVersion;
    std::string bootloaderVersion;
    std::string displayName;
    std::optional<int64_t> uptimeSeconds;
    std::optional<double> busVoltageV;
    std::optional<double> busVoltageMinV;
    std::optional<double> busVoltageMaxV;
    std::string busVoltageFlags;
    std::optional<double> temperatureC;
    std::optional<double> temperatureMinC;
    std::optional<double> temperatureMaxC;
    std::string temperatureFlags;
    bool hostAttached = false;
    // The last kMaxEvents events, oldest first (events() renders them).
    std::deque<Event> recentEvents;
    std::deque<Event> newEvents;
    std::set<std::string> seenEvents;
    std::map<int32_t, PortState> portStates;
    std::map<int32_t, PortCaps> portCaps;
    cli::BoardMap board;
    std::map<std::string, std::string> settings;
    std::map<std::pair<int32_t, int32_t>, nlohmann::json> usbDevices;

private:
    // Arms a timer whose completion runs only while this session lives and only
    // when no later arm or cancel of the same timer happened in between: asio
    // cannot take back a completion that is already queued.
    void arm(asio::steady_timer& timer, uint64_t& generation, std::chrono::milliseconds after,
             void (DockSession::*step)());
    void disarm(asio::steady_timer& timer, uint64_t& generation);
    void dropCurrent();
    void watchdogTick();
    void retryPauseOver();
    void readSettings(const std::vector<std::string>& lines);

    Timings timing;
    std::shared_ptr<char> alive;
    uint64_t watchdogGeneration = 0;
    uint64_t replyGeneration = 0;
    uint64_t settleGeneration = 0;
    uint64_t retryGeneration = 0;
    // Bytes of an over-long line are being dropped until its line feed.
    bool discardingLine = false;
};

}  // namespace tavrel
