// The real tavrel on a 30-day history of 10 docks x 16 ports at the default
// intervals (about 6.9 M port rows, every row still pending), while a second
// client asks "docks.list" over and over: the worst answer while the service
// does each long piece of history work, and what one tick's history writes and
// a checkpoint cost the calling thread (the loop) in the store itself, and the
// worst "docks.list" while twenty clients pull pages of pending rows.
//
//   build/bin/bench_history_service [--tavrel PATH] [--cache DIR] [--rebuild]
//
// --tavrel runs another build of the service (to measure an older one); the
// built history is kept in --cache (default /tmp/tavrel-history-bench) and
// reused for 12 hours. Targets: every "docks.list" within 50 ms; one tick's
// writes hold the loop at most 5 ms; the WAL under 64 MiB after the big operations.
#include "store/Store.h"
#include "fixtures/HistoryFill.h"
#include "support/Process.h"
#include "support/RpcClient.h"
#include "support/TempDir.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using namespace bench;

constexpr std::int64_t kDay = 86400;
constexpr double kAnswerTarget = 50;  // ms
constexpr double kTickTarget = 5;     // ms
constexpr double kWalTarget = 64;     // MiB
// Clients pulling pages of the pending rows at once, the rows in a page, for how long.
constexpr int kPullers = 20;
constexpr int kPageRows = 5000;
constexpr std::chrono::seconds kPullFor{20};

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t scalar(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::int64_t value = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}

double walMiB(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file.string() + "-wal", ec);
    return ec ? 0.0 : static_cast<double>(size) / 1048576.0;
}

// The rows from start to end (seconds), each table in time order as the
// service writes them, none uploaded yet; one prepared insert per table in
// one transaction.
void fill(const fs::path& file, std::int64_t start, std::int64_t end) {
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db, "open");
    exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-2000000; BEGIN");
    bench::fillHistory(db, start, end, false);
    exec(db, "COMMIT; PRAGMA journal_mode=WAL");
    sqlite3_close(db);
}

// The cached history, built when missing or older than 12 hours. Its data ends
// a day before it was built: the service has been down for (at least) a day.
fs::path cachedHistory(const fs::path& cache, bool rebuild) {
    const fs::path file = cache / "history-30d.sqlite";
    const fs::path stamp = cache / "built-at";
    std::int64_t builtAt = 0;
    if (std::ifstream in(stamp); in) in >> builtAt;
    if (!rebuild && fs::exists(file) && nowSeconds() - builtAt < 12 * 3600) return file;

    fs::create_directories(cache);
    fs::remove(file);
    fs::remove(stamp);
    builtAt = nowSeconds();
    {
        // The schema and every index, as the service makes them.
        tavrel::store::Options options;
        options.path = file;
        options.retentionDays = 0;
        tavrel::store::Store store(options);
        std::string error;
        if (!store.open(error)) {
            std::fprintf(stderr, "cannot open %s: %s\n", file.c_str(), error.c_str());
            std::exit(1);
        }
    }
    std::printf("Building %lld days of history for %d docks x %d ports in %s ...\n", static_cast<long long>(kDays),
                kDocks, kPorts, file.c_str());
    const auto started = SteadyClock::now();
    fill(file, builtAt - kDay - kDays * kDay, builtAt - kDay);
    std::printf("  built in %.1f s\n", msSince(started) / 1000.0);
    std::ofstream(stamp) << builtAt << "\n";
    return file;
}

struct Figure {
    std::string what;
    double value;
    double target;
    const char* unit;
};

// One run of the service on a history file, with a client that asks
// "docks.list" back to back and keeps the worst answer time.
class Run {
public:
    Run(const std::string& binary, const fs::path& dir, const fs::path& history, std::vector<std::string> extra,
        int simulatedDocks = 0)
        : usb(dir / "usb") {
        for (int i = 0; i < simulatedDocks; ++i) {
            const std::string tty = "ttyUSB" + std::to_string(i);
            docks.push_back(std::make_unique<tavtest::DockSim>((usb.devRoot() / tty).string(), kPorts));
            usb.addDock(1 + i / 8, std::to_string(1 + i % 8), "FTB" + std::to_string(100 + i), tty);
        }
        socket = (dir / "tavrel.sock").string();
        std::vector<std::string> args{"--socket", socket, "--no-device-details", "--history", history.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        service = std::make_unique<tavtest::Process>(binary, tavtest::Process::Options{args, usb.env(), false});
        if (!service->waitForErr("Listening on", 20s)) {
            std::fprintf(stderr, "tavrel did not start:\n%s\n", service->err().c_str());
            std::exit(1);
        }
        asker = std::thread([this] { ask(); });
    }

    ~Run() {
        stop();
        service->signal(15);
        if (!service->wait(600s)) std::fprintf(stderr, "tavrel did not stop\n");
    }

    // Stops asking; the worst answer time seen, in ms.
    double stop() {
        if (asker.joinable()) {
            done = true;
            asker.join();
        }
        return worst;
    }
    long answers() const { return count; }
    const std::string& socketPath() const { return socket; }
    tavtest::Process& process() { return *service; }

private:
    void ask() {
        tavtest::RpcClient client;
        if (!client.connect(socket, 20s)) return;
        while (!done) {
            const auto started = SteadyClock::now();
            if (!client.call("docks.list", json::object(), 600s)) return;
            worst = std::max(worst.load(), msSince(started));
            ++count;
            client.takeNotifications();
        }
    }

    tavtest::UsbTree usb;
    std::vector<std::unique_ptr<tavtest::DockSim>> docks;
    std::string socket;
    std::unique_ptr<tavtest::Process> service;
    std::thread asker;
    std::atomic<bool> done{false};
    std::atomic<double> worst{0};
    std::atomic<long> count{0};
};

// Waits until no row of the three tables is older than cutoff (the purge is
// done), at most limit.
void waitPurged(const fs::path& file, std::int64_t cutoff, std::chrono::seconds limit) {
    const std::string sql = "SELECT (SELECT count(*) FROM (SELECT 1 FROM events WHERE at < " + std::to_string(cutoff) +
                            " LIMIT 1)) + (SELECT count(*) FROM (SELECT 1 FROM port_samples WHERE at < " +
                            std::to_string(cutoff) +
                            " LIMIT 1)) + (SELECT count(*) FROM (SELECT 1 FROM board_samples WHERE at < " +
                            std::to_string(cutoff) + " LIMIT 1))";
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline && scalar(file, sql) != 0) std::this_thread::sleep_for(200ms);
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = TAVREL_BINARY;
    fs::path cache = "/tmp/tavrel-history-bench";
    bool rebuild = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tavrel" && i + 1 < argc) {
            binary = argv[++i];
        } else if (arg == "--cache" && i + 1 < argc) {
            cache = argv[++i];
        } else if (arg == "--rebuild") {
            rebuild = true;
        } else {
            std::fprintf(stderr, "usage: %s [--tavrel PATH] [--cache DIR] [--rebuild]\n", argv[0]);
            return 2;
        }
    }
    const fs::path source = cachedHistory(cache, rebuild);
    tavtest::TempDir dir("tvhb");
    const fs::path file = dir / "history.sqlite";
    auto fresh = [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
        fs::copy_file(source, file);
    };
    std::vector<Figure> figures;
    std::printf("Service: %s\n", binary.c_str());

    // The purge after a day down: the first pass at start-up.
    fresh();
    {
        Run run(binary, dir.path(), file, {});
        waitPurged(file, nowSeconds() - kDays * kDay - 60, 600s);
        std::this_thread::sleep_for(1s);
        figures.push_back({"docks.list during the purge after a day down", run.stop(), kAnswerTarget, "ms"});
    }
    const fs::path purged = dir / "purged.sqlite";
    fs::copy_file(file, purged);

    // Lowered retention: 29 days go at start-up.
    {
        Run run(binary, dir.path(), file, {"--history-days", "1"});
        waitPurged(file, nowSeconds() - kDay - 60, 600s);
        std::this_thread::sleep_for(1s);
        figures.push_back({"docks.list during the purge of 29 days", run.stop(), kAnswerTarget, "ms"});
        figures.push_back({"WAL after the purge of 29 days", walMiB(file), kWalTarget, "MiB"});
    }

    // Every row acknowledged at once, with the retention at 0 (no purge, no hourly pass).
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    fs::copy_file(purged, file);
    {
        Run run(binary, dir.path(), file, {"--history-days", "0"});
        std::this_thread::sleep_for(1s);
        tavtest::RpcClient client;
        client.connect(run.socketPath(), 20s);
        const auto started = SteadyClock::now();
        const auto answer = client.call(
            "history.acknowledge",
            {{"cursor",
              {{"events", 1000000000000LL}, {"portSamples", 1000000000000LL}, {"boardSamples", 1000000000000LL}}}},
            600s);
        const double took = msSince(started);
        std::this_thread::sleep_for(1s);
        figures.push_back({"docks.list during an acknowledge of every row", run.stop(), kAnswerTarget, "ms"});
        std::printf("  the acknowledge answered after %.0f ms: %s\n", took,
                    answer ? answer->dump().c_str() : "nothing");
        figures.push_back({"WAL after acknowledging every row", walMiB(file), kWalTarget, "MiB"});
    }

    // "history.stats", ten times in a row.
    {
        Run run(binary, dir.path(), file, {});
        std::this_thread::sleep_for(1s);
        tavtest::RpcClient client;
        client.connect(run.socketPath(), 20s);
        double slowest = 0;
        for (int i = 0; i < 10; ++i) {
            const auto started = SteadyClock::now();
            client.call("history.stats", json::object(), 600s);
            slowest = std::max(slowest, msSince(started));
        }
        figures.push_back({"docks.list during history.stats", run.stop(), kAnswerTarget, "ms"});
        std::printf("  history.stats answered within %.0f ms\n", slowest);
    }

    // Twenty clients pulling pages of 5000 pending rows (about 2 MB each) back
    // to back, never acknowledging, while the asker wants the dock list.
    {
        Run run(binary, dir.path(), purged, {"--history-days", "0"});
        std::this_thread::sleep_for(1s);
        std::atomic<bool> stop{false};
        std::atomic<long> pages{0};
        std::mutex slowestMutex;
        double slowestPage = 0;
        std::vector<std::thread> pullers;
        for (int i = 0; i < kPullers; ++i) {
            pullers.emplace_back([&] {
                tavtest::RpcClient client;
                if (!client.connect(run.socketPath(), 20s)) return;
                double slowest = 0;
                while (!stop) {
                    const auto started = SteadyClock::now();
                    if (!client.call("history.pending", {{"limit", kPageRows}}, 600s)) break;
                    slowest = std::max(slowest, msSince(started));
                    ++pages;
                    client.takeNotifications();
                }
                std::lock_guard<std::mutex> lock(slowestMutex);
                slowestPage = std::max(slowestPage, slowest);
            });
        }
        std::this_thread::sleep_for(kPullFor);
        const double worst = run.stop();
        stop = true;
        for (auto& puller : pullers) puller.join();
        figures.push_back({"docks.list while 20 clients pull pages of 5000", worst, kAnswerTarget, "ms"});
        std::printf("  %ld pages of %d rows in %lld s; slowest page %.0f ms\n", pages.load(), kPageRows,
                    static_cast<long long>(kPullFor.count()), slowestPage);
    }

    // Sixteen docks streaming, each tick's status recorded: the first tick writes
    // every row, later ones what changed or is due.
    {
        Run run(binary, dir.path(), file, {}, 16);
        std::this_thread::sleep_for(30s);
        figures.push_back({"docks.list during ticks of 16 docks (30 s)", run.stop(), kAnswerTarget, "ms"});
        std::printf("  %ld answers; %d history rows written\n", run.answers(),
                    static_cast<int>(scalar(
                        file, "SELECT count(*) FROM port_samples WHERE at > " + std::to_string(nowSeconds() - 60))));
    }

    // In the store itself, as the loop calls it: one tick of 16 docks, and the
    // housekeeping pass when a large log waits for its checkpoint.
    {
        tavrel::store::Options options;
        options.path = file;
        options.retentionDays = 0;
        tavrel::store::Store store(options);
        std::string error;
        if (!store.open(error)) {
            std::fprintf(stderr, "cannot open: %s\n", error.c_str());
            return 1;
        }
        double first = 0, worst = 0;
        std::vector<double> holds;
        for (int tick = 0; tick <= 600; ++tick) {
            std::vector<tavrel::store::StatusRecord> statuses;
            for (int d = 0; d < 16; ++d) statuses.push_back(simulatedStatus(d, tick));
            const auto started = SteadyClock::now();
            for (int d = 0; d < 16; ++d) store.addStatus(dockId(d), statuses[d]);
            const double ms = msSince(started);
            if (tick == 0) {
                first = ms;
            } else {
                worst = std::max(worst, ms);
                holds.push_back(ms);
            }
            // A tick comes once a second: the store's thread has written the last one by then.
            store.flush();
        }
        store.flush();
        figures.push_back({"loop hold, one tick of 16 docks, first", first, kTickTarget, "ms"});
        figures.push_back({"loop hold, one tick of 16 docks, worst of 600", worst, kTickTarget, "ms"});
        // The worst on a busy machine is mostly the thread being scheduled out.
        std::sort(holds.begin(), holds.end());
        std::printf("  loop hold of a tick: median %.2f ms, 99th percentile %.2f ms\n", holds[holds.size() / 2],
                    holds[holds.size() * 99 / 100]);

        // A large log from another connection, then the pass that empties it.
        sqlite3* other = nullptr;
        check(sqlite3_open(file.c_str(), &other), other, "open");
        exec(other, "PRAGMA wal_autocheckpoint=0; UPDATE port_samples SET uploaded = 0 WHERE id % 4 = 0");
        sqlite3_close(other);
        std::printf("  WAL before the checkpoint: %.0f MiB\n", walMiB(file));
        const auto started = SteadyClock::now();
        store.maintain();
        figures.push_back({"loop hold, housekeeping with the checkpoint", msSince(started), kTickTarget, "ms"});
        store.flush();
        std::printf("  checkpoint done after %.0f ms; WAL now %.1f MiB\n", msSince(started), walMiB(file));
    }

    std::printf("\n%-52s %10s %10s\n", "what", "figure", "target");
    for (const auto& f : figures)
        std::printf("%-52s %7.1f %-3s %7.0f %-3s %s\n", f.what.c_str(), f.value, f.unit, f.target, f.unit,
                    f.value <= f.target ? "" : "MISSED");
    return 0;
}
