// Builds a 30-day history of 10 docks with 16 ports each at the default sampling
// intervals (about 6.9 M port rows, 86 k board rows, 48 k events) in a temporary
// file, then times what the history requests and the service's housekeeping ask
// of the store, each on a warm cache (median of several runs).
//
//   build/bin/bench_history_store
//
// Targets: each request under 20 ms; "history.stats" and the purge under 100 ms;
// one tick's writes for 16 docks under 2 ms. The purges and the ticks are timed
// as the loop meets them (the store's thread does the work afterwards; how long
// it took is printed beside them); bench_history_service measures the same work
// against the running service.
#include "store/Store.h"
#include "fixtures/HistoryFill.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using namespace bench;
using tavrel::store::Store;
using tavtest::waitFor;

constexpr int kPending = 500;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The rows from `start` to `end` (seconds), each table in time order as the
// service writes them; every row but the last kPending of each table uploaded.
void build(const std::filesystem::path& file, std::int64_t start, std::int64_t end) {
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db, "open");
    exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-1000000; BEGIN");
    bench::fillHistory(db, start, end, true);
    for (const char* table : {"events", "port_samples", "board_samples"}) {
        const std::string sql = std::string("UPDATE ") + table + " SET uploaded = 0 WHERE id > (SELECT MAX(id) FROM " +
                                table + ") - " + std::to_string(kPending);
        exec(db, sql.c_str());
    }
    exec(db, "COMMIT");
    sqlite3_close(db);
}

struct Figure {
    std::string what;
    double ms;
    double target;
};

// Median of runs after one warm-up run.
double median(const std::function<void()>& work, int runs = 15) {
    work();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(msSince(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    tavtest::TempDir dir("tvbench");
    const auto file = dir / "history.sqlite";

    // The data ends a day ago: the service was down since, and its first purge
    // drops the day that fell out of the 30 days.
    const auto wallNow = std::chrono::system_clock::now();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(wallNow.time_since_epoch()).count();
    const std::int64_t end = now - 86400;
    const std::int64_t start = end - kDays * 86400;

    auto wall = std::make_shared<std::chrono::system_clock::time_point>(
        std::chrono::system_clock::time_point(std::chrono::seconds(end)));
    auto steady = std::make_shared<Clock::time_point>(Clock::now());
    tavrel::store::Clock clock{[wall] { return *wall; }, [steady] { return *steady; }};
    tavrel::store::Options options;
    options.path = file;

    {
        tavrel::store::Store schema(options, clock);
        std::string error;
        if (!schema.open(error)) {
            std::fprintf(stderr, "cannot open %s: %s\n", file.c_str(), error.c_str());
            return 1;
        }
    }
    std::printf("Building %lld days of history for %d docks x %d ports in %s ...\n", static_cast<long long>(kDays),
                kDocks, kPorts, file.c_str());
    auto started = Clock::now();
    build(file, start, end);
    std::printf("  built in %.1f s\n", msSince(started) / 1000.0);

    // Opened at the data's end (nothing to purge yet), so the purge below is the
    // first one after a day of downtime.
    started = Clock::now();
    tavrel::store::Store store(options, clock);
    std::string error;
    if (!store.open(error)) {
        std::fprintf(stderr, "cannot open: %s\n", error.c_str());
        return 1;
    }
    std::printf("  opened (indexes ready) in %.1f s\n", msSince(started) / 1000.0);
    const json before = waitFor(store, &Store::stats);
    std::printf("  rows: %lld port, %lld board, %lld events; %.0f MiB\n",
                before["port_samples"]["rows"].get<long long>(), before["board_samples"]["rows"].get<long long>(),
                before["events"]["rows"].get<long long>(), before["sizeBytes"].get<double>() / 1048576.0);

    std::vector<Figure> figures;
    const std::string dock = dockId(3);
    figures.push_back({"dock.samples, one dock, limit 500",
                       median([&] { waitFor(store, &Store::portSamples, dock, std::nullopt, 500); }), 20});
    figures.push_back({"dock.samples, one dock, port 7, limit 500",
                       median([&] { waitFor(store, &Store::portSamples, dock, 7, 500); }), 20});
    figures.push_back({"dock.samples, one dock, limit 5000",
                       median([&] { waitFor(store, &Store::portSamples, dock, std::nullopt, 5000); }), 20});
    figures.push_back({"dock.samples, unknown dock",
                       median([&] { waitFor(store, &Store::portSamples, "nobody", std::nullopt, 500); }), 20});
    figures.push_back(
        {"dock.history, limit 60", median([&] { waitFor(store, &Store::environmentSamples, dock, 60); }), 20});
    figures.push_back(
        {"dock.history, limit 2000", median([&] { waitFor(store, &Store::environmentSamples, dock, 2000); }), 20});
    figures.push_back(
        {"dock.events (200 stored events)", median([&] { waitFor(store, &Store::events, dock, 200); }), 20});
    figures.push_back(
        {"history.pending, limit 500 (500 pending)", median([&] { waitFor(store, &Store::pending, 500); }), 20});
    figures.push_back({"history.stats", median([&] { waitFor(store, &Store::stats); }), 100});

    // The first purge after a day of downtime: a day's rows fall out.
    *wall = wallNow;
    *steady += std::chrono::hours(1);
    started = Clock::now();
    store.maintain();
    figures.push_back({"first purge after a day down, with checkpoint", msSince(started), 100});
    store.flush();
    std::printf("  the store's thread purged for %.0f ms\n", msSince(started));
    const json after = waitFor(store, &Store::stats);
    std::printf("  purged %lld port rows, %lld board rows, %lld events\n",
                before["port_samples"]["rows"].get<long long>() - after["port_samples"]["rows"].get<long long>(),
                before["board_samples"]["rows"].get<long long>() - after["board_samples"]["rows"].get<long long>(),
                before["events"]["rows"].get<long long>() - after["events"]["rows"].get<long long>());

    // One tick of 16 docks, once the throttles hold: ten simulated minutes.
    constexpr int kTickDocks = 16;
    constexpr int kTicks = 600;
    std::vector<tavrel::store::StatusRecord> statuses(kTickDocks);
    double first = 0, total = 0, worst = 0;
    // From the tick's first call until the store's thread has written its group.
    double groupTotal = 0, groupWorst = 0;
    int over = 0;
    for (int tick = 0; tick <= kTicks; ++tick) {
        for (int d = 0; d < kTickDocks; ++d) statuses[d] = simulatedStatus(d, tick);
        *wall += std::chrono::seconds(1);
        *steady += std::chrono::seconds(1);
        started = Clock::now();
        for (int d = 0; d < kTickDocks; ++d) store.addStatus(dockId(d), statuses[d]);
        const double ms = msSince(started);
        // A tick comes once a second: the store's thread has written the last one by then.
        store.flush();
        const double written = msSince(started);
        if (tick == 0) {
            first = ms;
        } else {
            total += ms;
            worst = std::max(worst, ms);
            if (ms > 2) ++over;
            groupTotal += written;
            groupWorst = std::max(groupWorst, written);
        }
    }
    figures.push_back({"tick, 16 docks, mean of 600", total / kTicks, 2});
    figures.push_back({"tick, 16 docks, worst of 600", worst, 2});
    figures.push_back({"tick, 16 docks, first (every row due)", first, 2});
    std::printf("  ticks over 2 ms: %d of %d\n", over, kTicks);
    std::printf("  the store's thread wrote a tick in %.2f ms on average, %.2f ms at worst\n", groupTotal / kTicks,
                groupWorst);

    // The usual hourly pass: an hour's rows fall out.
    *wall += std::chrono::hours(1);
    *steady += std::chrono::hours(1);
    store.flush();
    started = Clock::now();
    store.maintain();
    figures.push_back({"hourly purge, with checkpoint", msSince(started), 100});
    store.flush();
    std::printf("  the store's thread purged for %.0f ms\n", msSince(started));

    std::printf("\n%-48s %10s %10s\n", "what", "ms", "target");
    for (const auto& f : figures)
        std::printf("%-48s %10.2f %10.0f %s\n", f.what.c_str(), f.ms, f.target, f.ms <= f.target ? "" : "MISSED");
    return 0;
}
