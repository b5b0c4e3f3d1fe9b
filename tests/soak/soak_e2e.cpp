// The real tavrel binary under a couple of minutes of load and faults: sixteen
// docks misbehaving on a fixed random schedule (unplugged, silent, garbage on the
// line, one byte at a time, rebooted, prompts glued to records), sixteen clients
// reading and asking, four that never read, the history on. The service must
// stay up and answer, drop only the clients that do not read, keep its memory
// and descriptors flat, and have stored the port states its clients were shown.
// The second run does the same while two more docks take firmware, one install after
// the other, through the service and the real plovet (at its test-only time scale).
// SOAK_LOG=<file> keeps the service's whole log there, for reading a failed run.
#include "store/SqliteRows.h"
#include "support/Tavrel.h"
#include "support/bootsim/PlovetRun.h"
#include "support/docksim/DockSim.h"
#include "support/flashdock/FlashableDock.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

using namespace tavtest;
using storetest::readRows;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDocks = 16;
constexpr int kPorts = 4;
constexpr int kReaderThreads = 15;  // plus the test's own client: 16 reading clients
constexpr int kNonReaders = 4;
// Docks taking firmware in the second run, each through a client of its own.
constexpr int kFlashDocks = 2;
constexpr int kFlashBus = 5;
// A whole install, hand-over and return included, ends within this.
constexpr auto kInstallBound = 60s;
constexpr unsigned kSeed = 20261214;
// Every request a reading client sends is answered within this.
constexpr auto kAnswerBound = 2s;
constexpr auto kFirstFaults = 20s;
constexpr auto kSecondFaults = 60s;
constexpr auto kNonReaderStagger = 10s;
constexpr long kRssGrowthKiB = 20 * 1024;
// AddressSanitizer holds freed memory in quarantine, so resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssIsMeaningful = false;
#else
constexpr bool kRssIsMeaningful = true;
#endif
constexpr int kFdSlack = 4;
// How far apart a client's sight of a new port state and its stored row may be.
constexpr std::int64_t kSampleSlackSeconds = 5;

std::string dockId(int dock) {
    char text[8];
    std::snprintf(text, sizeof text, "FTS%02d", dock);
    return text;
}
int busOf(int dock) { return 1 + dock / 4; }
std::string pathOf(int dock) { return std::to_string(2 + dock % 4); }
std::string busPath(int dock) { return std::to_string(busOf(dock)) + "-" + pathOf(dock); }
std::string ttyOf(int dock) { return "ttyUSB" + std::to_string(dock); }
std::string flashId(int dock) { return "FTL0" + std::to_string(dock + 1); }

// The state of a dock object's firmware operation; none shown reads as idle.
std::string updateState(const json& dock) {
    const json& firmware = dock.at("firmware");
    if (!firmware.is_object() || !firmware.contains("update")) return "idle";
    return firmware.at("update").at("state").get<std::string>();
}

long vmRssKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int fdCount(int pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// A port state a client saw change, and when (wall clock, seconds).
struct Shown {
    std::string dock;
    int port;
    std::string state;
    std::int64_t at;
};

std::int64_t wallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What one reading client saw: the port states as they changed, its slowest answer.
struct Watcher {
    std::map<std::pair<std::string, int>, std::string> lastState;
    std::vector<Shown> changes;
    int statuses = 0;
    int calls = 0;
    Clock::duration slowest{};
    std::int64_t slowestAt = 0;

    // Notifications other than "dock.status" go to other, when given.
    void take(RpcClient& client, const std::function<void(const json&)>& other = {}) {
        for (const auto& n : client.takeNotifications()) {
            if (n.value("method", "") != "dock.status") {
                if (other) other(n);
                continue;
            }
            ++statuses;
            const std::string dock = n["params"]["dockId"];
            for (const auto& port : n["params"]["status"]["ports"]) {
                if (!port["state"].is_string()) continue;
                const int number = port["port"];
                std::string& last = lastState[{dock, number}];
                if (last == port["state"]) continue;
                last = port["state"];
                changes.push_back({dock, number, last, wallSeconds()});
            }
        }
    }

    // One request, timed; a missing answer counts as an endless one.
    std::optional<json> ask(RpcClient& client, const std::string& method, const json& params) {
        const auto start = Clock::now();
        auto response = client.call(method, params, 10s);
        const auto took = response ? Clock::now() - start : Clock::duration::max();
        if (took > slowest) slowestAt = wallSeconds();
        slowest = std::max(slowest, took);
        ++calls;
        if (!response || !(response->contains("result") || response->contains("error"))) return std::nullopt;
        return response;
    }
};

// A client and what it saw, for a thread that reads it while it is not in use.
struct Reading {
    RpcClient* client;
    Watcher* watcher;
};

void readAll(const std::vector<Reading>& clients) {
    for (const auto& reading : clients) {
        reading.client->pump(50ms);
        reading.watcher->take(*reading.client);
    }
}

class SoakE2E : public ::testing::Test {
protected:
    TempDir dir{"tvk"};
    UsbTree usb{dir.path()};
    std::filesystem::path file = dir / "h.sqlite";
    std::vector<std::unique_ptr<DockSim>> sims;
    std::vector<std::unique_ptr<FlashableDock>> flashDocks;
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    // Faults started, by kind (the fault thread's own).
    std::map<std::string, int> faultsDone;

    void fail(const std::string& what) {
        std::lock_guard<std::mutex> lock(failuresMutex);
        failures.push_back(std::to_string(wallSeconds()) + " " + what);
    }

    void plugDocks() {
        for (int dock = 0; dock < kDocks; ++dock) {
            sims.push_back(std::make_unique<DockSim>((usb.devRoot() / ttyOf(dock)).string(), kPorts));
            DockSim::Readings readings;
            readings.uptimeRuns = true;
            sims.back()->setReadings(readings);
            usb.addDock(busOf(dock), pathOf(dock), dockId(dock), ttyOf(dock));
        }
    }

    void plugFlashDocks() {
        for (int dock = 0; dock < kFlashDocks; ++dock) {
            FlashableDock::Options options;
            options.bus = kFlashBus;
            options.usbPath = std::to_string(2 + dock);
            options.adapterSerial = flashId(dock);
            options.ttyName = ttyOf(kDocks + dock);
            options.boot.announceInterval = 50ms;
            options.boot.switchDelay = 50ms;
            options.boot.reenumerateDelay = 400ms;
            options.restartDelay = 0ms;
            flashDocks.push_back(std::make_unique<FlashableDock>(usb, options));
        }
    }

    // Every dock listed, open, answering and streaming.
    bool settled(RpcClient& client, Watcher& watcher) {
        const auto list = watcher.ask(client, "docks.list", json::object());
        if (!list || !list->contains("result")) return false;
        std::size_t ready = 0;
        for (const auto& dock : (*list)["result"]["docks"])
            if (dock["serial"]["state"] == "open" && dock["responding"] == true && !dock["status"].is_null() &&
                !dock["model"].is_null())
                ++ready;
        if (ready != sims.size() + flashDocks.size()) return false;
        return std::all_of(sims.begin(), sims.end(), [](const auto& sim) { return sim->streaming(); }) &&
               std::all_of(flashDocks.begin(), flashDocks.end(),
                           [](const auto& dock) { return dock->console().streaming(); });
    }

    // Idle clients are read meanwhile: a client left unread would later be shown many
    // seconds of states at once, each stamped with the time it was read.
    bool waitSettled(RpcClient& client, Watcher& watcher, std::chrono::seconds timeout,
                     const std::vector<Reading>& idle = {}) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (settled(client, watcher)) return true;
            client.pump(300ms);
            watcher.take(client);
            readAll(idle);
        }
        return false;
    }

    // Faults on random docks until the time is up, then every dock made well again.
    void runFaults(std::mt19937& random, Clock::duration length, const std::atomic<bool>& abort) {
        enum Kind { Unplug, Silent, Garbage, OneByte, Reboot, Glued, Kinds };
        struct Active {
            int dock;
            Kind kind;
            Clock::time_point until;
        };
        std::vector<Active> active;
        auto undo = [&](const Active& fault) {
            DockSim& sim = *sims[fault.dock];
            switch (fault.kind) {
            case Unplug:
                sim.plug();
                usb.addDock(busOf(fault.dock), pathOf(fault.dock), dockId(fault.dock), ttyOf(fault.dock));
                break;
            case Silent: sim.setSilent(false); break;
            case OneByte: sim.setOneByteWrites(false); break;
            case Glued: sim.setPrompt(DockSim::Prompt::Blank); break;
            default: break;
            }
        };
        const auto end = Clock::now() + length;
        while (Clock::now() < end && !abort) {
            const auto now = Clock::now();
            for (auto it = active.begin(); it != active.end();) {
                if (it->until <= now) {
                    undo(*it);
                    it = active.erase(it);
                } else {
                    ++it;
                }
            }
            const int dock = static_cast<int>(random() % kDocks);
            const auto kind = static_cast<Kind>(random() % Kinds);
            const auto hold = std::chrono::milliseconds(1000 + random() % 4000);
            const bool busy =
                std::any_of(active.begin(), active.end(), [&](const Active& a) { return a.dock == dock; });
            if (!busy && active.size() < 5) {
                DockSim& sim = *sims[dock];
                switch (kind) {
                case Unplug:
                    usb.remove(busPath(dock));
                    sim.unplug();
                    break;
                case Silent: sim.setSilent(true); break;
                case Garbage: sim.sendGarbage(50 + random() % 2000, random()); break;
                case OneByte: sim.setOneByteWrites(true); break;
                case Reboot: {
                    DockSim::Readings readings;
                    readings.uptime = random() % 30;
                    readings.uptimeRuns = true;
                    sim.setReadings(readings);
                    break;
                }
                case Glued: sim.setPrompt(DockSim::Prompt::Glued); break;
                default: break;
                }
                static const char* const names[] = {"unplug", "silent", "garbage", "one-byte", "reboot", "glued"};
                ++faultsDone[names[kind]];
                if (kind != Garbage && kind != Reboot) active.push_back({dock, kind, now + hold});
            }
            std::this_thread::sleep_for(400ms);
        }
        for (const auto& fault : active) undo(fault);
    }

    // Firmware installs into one flashable dock, one after the other, until the time is
    // up. Each must be accepted at once, end "idle" with the image in every board's flash
    // and the dock back in its console, named again, before the next.
    void runInstalls(int which, RpcClient& client, Watcher& watcher, Clock::duration length, int& installs) {
        FlashableDock& dock = *flashDocks[which];
        const std::string id = flashId(which);
        auto failHere = [&](const std::string& what) {
            fail(id + " install " + std::to_string(installs + 1) + ": " + what);
        };
        const auto end = Clock::now() + length;
        while (Clock::now() < end) {
            watcher.take(client);
            auto fw = makeFirmware(dir, id + "-" + std::to_string(installs) + ".fw", 301 + installs, {0x0101}, 3,
                                   static_cast<uint32_t>(installs + 1));
            const auto response =
                watcher.ask(client, "dock.installFirmware", {{"dockId", id}, {"file", fw.path}, {"version", "soak"}});
            if (!response || !response->contains("result")) return failHere(response ? response->dump() : "no answer");
            // The "installing" announcement came before the answer; then the end.
            bool installing = false;
            std::string ended;
            const auto deadline = Clock::now() + kInstallBound;
            while (ended.empty() && Clock::now() < deadline) {
                client.pump(100ms);
                watcher.take(client, [&](const json& n) {
                    if (n.value("method", "") != "dock.changed" || n["params"]["dock"]["id"] != id) return;
                    const std::string state = updateState(n["params"]["dock"]);
                    if (state == "installing")
                        installing = true;
                    else if (installing && ended.empty())
                        ended = state;
                });
            }
            if (ended != "idle") return failHere("ended " + (ended.empty() ? std::string("never") : ended));
            if (auto held = flashHoldsFirmware(dock.bootloader(), dock.bootConfig(), fw); !held)
                return failHere(held.message());
            const auto consoleBy = Clock::now() + 10s;
            while (!dock.waitForPhase(FlashableDock::Phase::Console, 0ms) && Clock::now() < consoleBy) {
                client.pump(100ms);
                watcher.take(client);
            }
            if (!dock.waitForPhase(FlashableDock::Phase::Console, 0ms)) return failHere("not back in its console");
            ++installs;
            bool named = false;
            const auto namedBy = Clock::now() + 20s;
            while (!named && Clock::now() < namedBy) {
                const auto list = watcher.ask(client, "docks.list", json::object());
                if (!list || !list->contains("result")) return failHere("no dock list");
                for (const auto& d : (*list)["result"]["docks"])
                    if (d["id"] == id && d["serial"]["state"] == "open" && !d["model"].is_null() &&
                        updateState(d) == "idle")
                        named = true;
                if (!named) {
                    client.pump(200ms);
                    watcher.take(client);
                }
            }
            if (!named) return failHere("not named again after the install");
        }
    }

    void soak(bool withInstalls);

    // Ports change state on random docks, a few a second.
    void flipPorts(std::mt19937& random, const std::atomic<bool>& running) {
        static const char* const states[] = {"B", "C", "F"};
        while (running) {
            for (int i = 0; i < 3; ++i) {
                DockSim::Port port;
                port.state = states[random() % 3];
                port.milliamps = port.state == "C" ? std::to_string(100 + random() % 2000) : "0";
                sims[random() % kDocks]->setPort(1 + static_cast<int>(random() % kPorts), port);
            }
            std::this_thread::sleep_for(500ms);
        }
    }
};

}  // namespace

void SoakE2E::soak(bool withInstalls) {
    plugDocks();
    if (withInstalls) plugFlashDocks();
    Tavrel::Options options;
    options.env = usb.env();
    options.history = true;
    options.extraArgs = {"--history", file.string()};
    if (withInstalls) {
        options.env["PLOVET_TEST_TIME_SCALE"] = kFastScale;
        options.extraArgs.insert(options.extraArgs.end(), {"--plovet", PLOVET_BINARY});
    }
    Tavrel tavrel(options);
    const int pid = tavrel.process().pid();
    std::atomic<bool> running{true};
    std::atomic<bool> abortFaults{false};
    std::mt19937 faultRandom(kSeed);
    std::mt19937 portRandom(kSeed + 1);

    // Client 1 is the test's own; 2..16 read on threads of their own; 17..20 never read.
    auto own = tavrel.client();
    Watcher ownWatcher;
    ASSERT_TRUE(waitSettled(*own, ownWatcher, 30s)) << tavrel.process().err();

    std::vector<Watcher> watchers(kReaderThreads);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaderThreads; ++i) {
        readers.emplace_back([this, &running, &watcher = watchers[i], client = tavrel.client(), i] {
            const char* const methods[] = {"docks.list", "dock.samples", "history.stats", "dock.events"};
            auto next = Clock::now() + std::chrono::milliseconds(70 * i);
            int turn = i;
            while (running) {
                client->pump(100ms);
                watcher.take(*client);
                if (Clock::now() < next) continue;
                const std::string method = methods[turn % 4];
                json params = json::object();
                if (method == "dock.samples") params = {{"dockId", dockId(turn % kDocks)}, {"port", 1 + turn % kPorts}};
                if (method == "dock.events") params = {{"dockId", dockId(turn % kDocks)}};
                if (!watcher.ask(*client, method, params)) {
                    fail("reader " + std::to_string(i + 2) + ": no answer to " + method);
                    return;
                }
                ++turn;
                next += 700ms;
            }
        });
    }
    // Clients 17 and 18 install firmware in the second run.
    const int installers = withInstalls ? kFlashDocks : 0;
    std::vector<std::unique_ptr<RpcClient>> installClients;
    std::vector<Watcher> installWatchers(installers);
    std::vector<int> installs(installers, 0);
    for (int i = 0; i < installers; ++i) installClients.push_back(tavrel.client());
    std::vector<std::thread> installing;
    // An installer done with its round reads on until the other is done too.
    std::atomic<int> installersBusy{0};
    auto startInstalls = [&](Clock::duration length) {
        installersBusy = installers;
        for (int i = 0; i < installers; ++i)
            installing.emplace_back([&, i, length] {
                runInstalls(i, *installClients[i], installWatchers[i], length, installs[i]);
                --installersBusy;
                while (installersBusy > 0) readAll({{installClients[i].get(), &installWatchers[i]}});
            });
    };
    auto joinInstalls = [&] {
        for (auto& thread : installing) thread.join();
        installing.clear();
    };

    std::thread flipper([&] { flipPorts(portRandom, running); });
    std::thread faults([&] { runFaults(faultRandom, kFirstFaults, abortFaults); });
    startInstalls(kFirstFaults);

    auto keepReading = [&](Clock::time_point until, const std::vector<Reading>& idle = {}) {
        while (Clock::now() < until && tavrel.process().running()) {
            own->pump(200ms);
            ownWatcher.take(*own);
            readAll(idle);
        }
    };
    // The test's own client goes on reading while this thread waits for the
    // others: a client left unread for that long would be shown a minute of
    // states at once, each stamped with the time it was read.
    auto keepReadingUntilDone = [&](const std::function<void()>& wait) {
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            wait();
            done = true;
        });
        while (!done) {
            own->pump(200ms);
            ownWatcher.take(*own);
        }
        waiter.join();
    };
    keepReading(Clock::now() + kFirstFaults);
    keepReadingUntilDone([&] {
        faults.join();
        joinInstalls();
    });
    const std::vector<int> firstInstalls = installs;
    // Until the second round the installers' clients are read here.
    std::vector<Reading> idleInstallers;
    for (int i = 0; i < installers; ++i) idleInstallers.push_back({installClients[i].get(), &installWatchers[i]});
    ASSERT_TRUE(tavrel.process().running()) << tavrel.process().err();
    ASSERT_TRUE(waitSettled(*own, ownWatcher, 30s, idleInstallers)) << tavrel.process().err();
    keepReading(Clock::now() + 2s, idleInstallers);
    const long rssBefore = vmRssKiB(pid);
    const int fdsBefore = fdCount(pid);

    // The non-readers connect now and, one after the other, ask for the dock list
    // many times a second without reading a byte.
    std::vector<std::unique_ptr<RpcClient>> stalled;
    for (int i = 0; i < kNonReaders; ++i) stalled.push_back(tavrel.client());
    std::vector<int> droppedAfterSeconds(kNonReaders, -1);
    std::vector<std::thread> stallers;
    const auto stallStart = Clock::now();
    for (int i = 0; i < kNonReaders; ++i) {
        stallers.emplace_back([&, i] {
            std::this_thread::sleep_until(stallStart + i * kNonReaderStagger);
            std::string burst;
            for (int k = 0; k < 5; ++k)
                burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(k) +
                         R"(,"method":"docks.list","params":{}})"
                         "\n";
            const auto begin = Clock::now();
            while (running && Clock::now() - begin < 40s) {
                if (!stalled[i]->sendRaw(burst)) {
                    droppedAfterSeconds[i] = static_cast<int>(
                        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count());
                    return;
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    faults = std::thread([&] { runFaults(faultRandom, kSecondFaults, abortFaults); });
    startInstalls(kSecondFaults);
    keepReading(Clock::now() + kSecondFaults);
    // A non-reader may still be sending: the service takes its requests no
    // faster than it answers them, so its fill can outlast the faults.
    keepReadingUntilDone([&] {
        faults.join();
        joinInstalls();
        for (auto& staller : stallers) staller.join();
    });
    ASSERT_TRUE(tavrel.process().running()) << tavrel.process().err();
    EXPECT_TRUE(waitSettled(*own, ownWatcher, 30s)) << tavrel.process().err();
    for (auto& client : stalled) client->close();
    keepReading(Clock::now() + 3s);
    const long rssAfter = vmRssKiB(pid);
    const int fdsAfter = fdCount(pid);

    running = false;
    flipper.join();
    for (auto& reader : readers) reader.join();
    // The last word of every reading client: still connected and answered.
    EXPECT_TRUE(ownWatcher.ask(*own, "service.info", json::object()));
    ASSERT_EQ(tavrel.stop(), 0);
    const std::string log = tavrel.process().err();
    if (const char* keep = std::getenv("SOAK_LOG")) std::ofstream(keep) << log;

    {
        std::lock_guard<std::mutex> lock(failuresMutex);
        for (const auto& failure : failures) ADD_FAILURE() << failure;
    }

    // Only the clients that never read were dropped, each once it had its fill.
    const int firstNonReader = 2 + kReaderThreads + installers;
    for (int id = 1; id < firstNonReader + kNonReaders; ++id) {
        const bool dropped = log.find("Client " + std::to_string(id) +
                                      " is not reading its messages; disconnecting\n") != std::string::npos;
        EXPECT_EQ(dropped, id >= firstNonReader) << "client " << id;
    }
    for (int i = 0; i < kNonReaders; ++i)
        EXPECT_GE(droppedAfterSeconds[i], 0) << "non-reader " << i << " never dropped";

    // Every reading client was answered in time and saw the docks stream.
    watchers.push_back(std::move(ownWatcher));
    Clock::duration slowest{};
    for (std::size_t i = 0; i < watchers.size(); ++i) {
        EXPECT_LT(watchers[i].slowest, kAnswerBound) << "client " << i << " at " << watchers[i].slowestAt;
        if (i < kReaderThreads) {
            EXPECT_GT(watchers[i].calls, 10) << "client " << i;
        }
        EXPECT_GT(watchers[i].statuses, 500) << "client " << i;
        slowest = std::max(slowest, watchers[i].slowest);
    }
    // The installers too; each dock took firmware again and again in both rounds.
    for (int i = 0; i < installers; ++i) {
        EXPECT_LT(installWatchers[i].slowest, kAnswerBound) << flashId(i);
        EXPECT_GE(firstInstalls[i], 2) << flashId(i);
        EXPECT_GE(installs[i] - firstInstalls[i], 4) << flashId(i);
        watchers.push_back(std::move(installWatchers[i]));
    }

    // Memory and descriptors where they were once the faults are over and the
    // stalled clients gone.
    if (kRssIsMeaningful) {
        EXPECT_LT(rssAfter - rssBefore, kRssGrowthKiB) << rssBefore << " KiB -> " << rssAfter << " KiB";
    }
    EXPECT_NEAR(fdsAfter, fdsBefore, kFdSlack);

    // The history holds each port state the clients were shown, stored as it was shown.
    std::multimap<std::tuple<std::string, int, std::string>, std::int64_t> stored;
    for (const auto& row : readRows(file, "SELECT dock_id, port, state, at FROM port_samples"))
        stored.emplace(std::make_tuple(row[0].get<std::string>(), row[1].get<int>(),
                                       row[2].is_string() ? row[2].get<std::string>() : std::string()),
                       row[3].get<std::int64_t>());
    std::size_t checked = 0;
    for (const auto& watcher : watchers)
        for (const auto& shown : watcher.changes) {
            const auto [first, last] = stored.equal_range({shown.dock, shown.port, shown.state});
            const bool found = std::any_of(
                first, last, [&](const auto& row) { return std::abs(row.second - shown.at) <= kSampleSlackSeconds; });
            EXPECT_TRUE(found) << shown.dock << " port " << shown.port << " " << shown.state << " at " << shown.at;
            ++checked;
        }
    EXPECT_GT(checked, 1000u);
    EXPECT_EQ(readRows(file, "PRAGMA integrity_check"), json::parse(R"([["ok"]])"));

    // The warnings and errors, for whoever reads a soak's output.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("WARN ") != std::string::npos || line.find("ERROR ") != std::string::npos)
            std::printf("soak: %s\n", line.c_str());
    std::string faultText;
    for (const auto& [kind, n] : faultsDone) faultText += " " + kind + "=" + std::to_string(n);
    std::printf("soak: faults%s, %d dock removals seen\n", faultText.c_str(), tavrel.process().countErr(" removed\n"));
    for (const auto& [kind, n] : faultsDone) EXPECT_GT(n, 3) << kind;
    std::printf(
        "soak: RSS %ld -> %ld KiB, fds %d -> %d, slowest answer %lld ms, %zu port states checked, "
        "non-readers dropped after %d/%d/%d/%d s, %d warnings\n",
        rssBefore, rssAfter, fdsBefore, fdsAfter,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()), checked,
        droppedAfterSeconds[0], droppedAfterSeconds[1], droppedAfterSeconds[2], droppedAfterSeconds[3],
        tavrel.process().countErr("WARN"));
    if (withInstalls)
        std::printf("soak: installs %d + %d, %d + %d\n", firstInstalls[0], installs[0] - firstInstalls[0],
                    firstInstalls[1], installs[1] - firstInstalls[1]);
}

TEST_F(SoakE2E, DocksFaultingAndClientsStallingSoak) { soak(false); }

TEST_F(SoakE2E, DocksFaultingAndClientsStallingWhileFirmwareInstallsSoak) { soak(true); }
