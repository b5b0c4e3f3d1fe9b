// docksim: a fixture USB tree with simulated docks, for running tavrel by hand.
//
//   docksim [--docks N] [--interval MS] [--root DIR] [--flashable]
//
// Prints the two environment settings that point tavrel at the tree, then keeps
// the docks answering until Ctrl-C. Without --root the tree lives in a fresh
// temporary folder that is removed at the end. With --flashable the first dock can
// take firmware: plovet, run by tavrel, switches it into its bootloader and writes it,
// and it comes back in its console; a firmware file that fits it is written into the
// tree's folder and its path printed as FIRMWARE=<path>.

#include "support/TempDir.h"
#include "support/bootsim/FirmwareFiles.h"
#include "support/docksim/DockSim.h"
#include "support/flashdock/FlashableDock.h"
#include "support/usb/UsbTree.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: docksim [--docks N] [--interval MS] [--root DIR] [--flashable]\n"
                 "  --docks N      number of simulated docks (1 to 32, default 1)\n"
                 "  --interval MS  print records every MS milliseconds, whatever the service asks\n"
                 "  --root DIR     build the tree in DIR (default: a temporary folder)\n"
                 "  --flashable    the first dock can take firmware; prints FIRMWARE=<path> of a\n"
                 "                 firmware file for it\n");
}

bool readNumber(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

// What every dock's console shows: its serial, a running uptime, a phone charging on
// port 2 and the event of its attaching.
void setUpConsole(tavtest::DockSim& sim, const std::string& serial, long interval) {
    tavtest::DockSim::Identity identity = sim.identity();
    identity.serial = serial;
    sim.setIdentity(identity);
    tavtest::DockSim::Readings readings;
    readings.uptimeRuns = true;
    sim.setReadings(readings);
    tavtest::DockSim::Port charging;
    charging.state = "C";
    charging.milliamps = "850";
    charging.wattHours = "2.5";
    charging.attachedSeconds = "1200";
    sim.setPort(2, charging);
    sim.addEvent({4900, "attach", 2});
    if (interval > 0) sim.forceInterval(std::chrono::milliseconds(interval));
}

// A firmware file one version newer than the flashable dock's boards, one part for
// their device type, three blocks long.
std::filesystem::path writeFirmware(const std::filesystem::path& folder, const tavtest::BootSim::Config& boot) {
    const auto& board = boot.boards.front();
    tavtest::FirmwarePart part{board.deviceType, 0x4000,
                               tavtest::patternBytes(tavtest::blockSizeFor(board.deviceType) * 3 - 40, 1)};
    auto path = folder / "dock.fw";
    tavtest::writeFile(path, tavtest::firmwareText(board.version + 1, {part}));
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    long docks = 1;
    long interval = 0;
    std::string root;
    bool flashable = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--flashable") {
            flashable = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage(stderr);
            return 2;
        }
        const char* value = argv[++i];
        if (arg == "--docks" && readNumber(value, 1, 32, docks)) continue;
        if (arg == "--interval" && readNumber(value, 10, 3600000, interval)) continue;
        if (arg == "--root") {
            root = value;
            continue;
        }
        usage(stderr);
        return 2;
    }

    // Block the stop signals before any simulator thread starts, so only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        std::unique_ptr<tavtest::TempDir> temp;
        std::filesystem::path base;
        if (root.empty()) {
            temp = std::make_unique<tavtest::TempDir>("docksim");
            base = temp->path();
        } else {
            base = std::filesystem::absolute(root);
        }
        tavtest::UsbTree usb(base);

        std::vector<std::unique_ptr<tavtest::DockSim>> sims;
        std::unique_ptr<tavtest::FlashableDock> flashDock;
        std::filesystem::path firmware;
        for (long n = 1; n <= docks; ++n) {
            char serial[32];
            std::snprintf(serial, sizeof serial, "DS%04ld", n);
            const std::string tty = "ttyUSB" + std::to_string(n - 1);
            if (flashable && n == 1) {
                tavtest::FlashableDock::Options options;
                options.usbPath = std::to_string(n);
                options.adapterSerial = serial;
                options.ttyName = tty;
                options.boot.serialText = serial;
                // The bootloader's pauses of the service's own tests, and back on the bus
                // before the service's next scan, which then finds the dock in normal mode.
                options.boot.announceInterval = std::chrono::milliseconds(50);
                options.boot.switchDelay = std::chrono::milliseconds(50);
                options.boot.reenumerateDelay = std::chrono::milliseconds(400);
                options.restartDelay = std::chrono::milliseconds(0);
                flashDock = std::make_unique<tavtest::FlashableDock>(usb, options);
                setUpConsole(flashDock->console(), serial, interval);
                firmware = writeFirmware(base, flashDock->bootConfig());
                continue;
            }
            auto sim = std::make_unique<tavtest::DockSim>((usb.devRoot() / tty).string(), 4);
            setUpConsole(*sim, serial, interval);
            sims.push_back(std::move(sim));
            // The node exists before the scan can see the adapter.
            usb.addDock(1, std::to_string(n), serial, tty);
        }

        for (const auto& [name, value] : usb.env()) std::printf("%s=%s\n", name.c_str(), value->c_str());
        if (flashable) std::printf("FIRMWARE=%s\n", firmware.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "docksim: %ld dock(s) under %s; Ctrl-C to stop\n", docks, base.c_str());

        int received = 0;
        sigwait(&stopSignals, &received);
        std::fprintf(stderr, "docksim: stopping\n");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "docksim: %s\n", error.what());
        return 1;
    }
    return 0;
}
