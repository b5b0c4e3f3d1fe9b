// Runs tavrel with 16 simulated docks streaming every second and two clients
// listening, then prints tavrel's CPU use per second of wall time, its peak
// resident memory and how many "docks.list" round trips one client gets through.
//
//   build/bin/bench_dock_registry [seconds=60] [docks=16]
//
// Targets: under 1% of one core, under 30 MiB.
#include "support/Tavrel.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace tavtest;

namespace {

// utime + stime of a process, in seconds.
double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long peakKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int count = argc > 2 ? std::atoi(argv[2]) : 16;
    TempDir dir("tvb");
    UsbTree usb(dir.path());
    std::vector<std::unique_ptr<DockSim>> docks;
    for (int i = 0; i < count; ++i) {
        const std::string tty = "ttyUSB" + std::to_string(i);
        docks.push_back(std::make_unique<DockSim>((usb.devRoot() / tty).string()));
        usb.addDock(1 + i / 8, std::to_string(1 + i % 8), "FTB" + std::to_string(100 + i), tty);
    }
    Tavrel::Options options;
    options.env = usb.env();
    Tavrel tavrel(options);
    const int pid = tavrel.process().pid();

    std::atomic<bool> done{false};
    std::atomic<long> notifications{0};
    std::vector<std::thread> listeners;
    for (int i = 0; i < 2; ++i) {
        listeners.emplace_back([&] {
            auto client = tavrel.client();
            while (!done) {
                client->pump(200ms);
                notifications += static_cast<long>(client->takeNotifications().size());
            }
        });
    }

    // Let every dock name itself and start streaming before measuring.
    std::this_thread::sleep_for(3s);
    const double cpuBefore = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds(pid) - cpuBefore;

    // Round trips of "docks.list" from a third client, for five seconds.
    auto client = tavrel.client();
    long trips = 0;
    const auto tripStart = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - tripStart < 5s) {
        client->result("docks.list");
        client->takeNotifications();
        ++trips;
    }
    const double tripSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tripStart).count();

    done = true;
    for (auto& t : listeners) t.join();
    std::printf("docks: %d, measured: %.1f s\n", count, wall);
    std::printf("cpu: %.3f%% of one core (target < 1%%)\n", 100.0 * cpu / wall);
    std::printf("peak resident memory: %.1f MiB (target < 30 MiB)\n", static_cast<double>(peakKiB(pid)) / 1024.0);
    std::printf("notifications received by two clients: %ld\n", notifications.load());
    std::printf("docks.list round trips: %.0f per second\n", static_cast<double>(trips) / tripSeconds);
    return 0;
}
