#pragma once

// One simulated dock that can go through a firmware update: its console is a DockSim
// (the service's side: board map, settings, streamed records), and once the firmware
// updater takes the port, a BootSim answers it, first in its console ("id",
// "boot_mode enabled"), then in its bootloader. The dock sits in a fixture USB tree
// and re-enumerates there as a real one does: in bootloader mode (unbranded hubs, the
// same adapter serial) while the bootloader runs, in normal mode again once its boards
// were told to restart ("!FINISH" after an upload, "!REBOOT_NORMAL") and the updater
// let go of the port. After a failed upload it stays in its bootloader, and its boards
// announce themselves again once the updater let go. Its console reports the version
// its boards run ("3.00" for 300), after an upload the file's ("3.01" for 301).
//
//     tavtest::TempDir dir;
//     tavtest::UsbTree usb(dir.path());
//     tavtest::FlashableDock dock(usb, {});             // bus 1, port 2, adapter FT12AB34, ttyUSB0
//     ... the service opens usb.devRoot()/ttyUSB0 and talks to dock.console() ...
//     ... the service hands the port to plovet, which updates the dock ...
//     ASSERT_TRUE(dock.waitForPhase(tavtest::FlashableDock::Phase::Console, 30s));
//     EXPECT_TRUE(tavtest::flashHoldsFirmware(dock.bootloader(), dock.bootConfig(), fw));
//
// How the one published port is shared: the dock holds the published terminal itself
// and passes the bytes on to whichever simulator is the dock's current self. The
// updater's first line ("Dverify", which the service never sends) moves the port from
// the console simulator to the BootSim; the BootSim leaving its link after "boot_mode
// enabled" takes the dock off the bus and its return brings it back in bootloader mode.
// Who holds the published terminal is watched with inotify (open and close of the
// terminal's node), so the updater's close is seen in order with the service's
// reopening, also when they follow each other within microseconds.
//
// A BootSim told to refuse the switch keeps the port after the updater's "boot_mode
// enabled" until the next updater comes.
//
// The dock's thread changes the UsbTree while it re-enumerates; a test changes the
// dock's own place in that tree only while the dock is not on its way through an
// update (other places at any time).

#include "support/TempDir.h"
#include "support/bootsim/BootSim.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

class FlashableDock {
public:
    enum class Phase {
        Console,     // the console simulator has the port
        Updater,     // the updater holds the port; the dock's console answers it
        Switching,   // off the bus, on its way into the bootloader
        Bootloader,  // in its bootloader, on the bus in bootloader mode
        Restarting,  // off the bus, on its way back into its console
    };

    struct Options {
        int bus = 1;
        std::string usbPath = "2";
        std::string adapterSerial = "FT12AB34";
        std::string ttyName = "ttyUSB0";
        int ports = 4;
        // The bootloader side; its mode is always Console at the start.
        BootSim::Config boot = BootSim::dock(0x1030, 2, 0x0101, 300);
        // Off the bus this long when the boards restart into the console.
        std::chrono::milliseconds restartDelay{300};
    };

    // Plugs the dock into usb (normal mode) with its port at usb.devRoot()/ttyName.
    FlashableDock(UsbTree& usb, Options options);
    ~FlashableDock();
    FlashableDock(const FlashableDock&) = delete;
    FlashableDock& operator=(const FlashableDock&) = delete;

    const std::string& linkPath() const { return linkPath_; }
    // "<bus>-<path>" of the dock's top hub in the USB tree.
    const std::string& busPath() const { return busPath_; }
    DockSim& console() { return *console_; }
    // The BootSim stays after the update, so its flash can be read.
    BootSim& bootloader() { return *boot_; }
    const BootSim& bootloader() const { return *boot_; }
    const BootSim::Config& bootConfig() const { return options_.boot; }

    Phase phase() const;
    bool waitForPhase(Phase phase, std::chrono::milliseconds timeout) const;
    // Every phase entered so far, the first Console included.
    std::vector<Phase> phases() const;
    // Times the boards restarted into the console after an update or "!REBOOT_NORMAL".
    int restarts() const;
    // Waits until the dock has seen someone open its port. inotify merges two opens that
    // follow each other before the dock reads them into one, so a test that opens the
    // port itself and then starts another holder waits here in between, as a real
    // service's open always came long before the updater's.
    bool waitUntilHeld(std::chrono::milliseconds timeout) const;

private:
    void run();
    void enter(Phase phase);
    void forwardFromPort(const char* data, size_t n);
    void onPortReleased();
    void watchPort();
    void drainWatch();
    void plugPort(bool bootloaderMode);
    void unplugPort();
    bool restartAsked() const;
    // The version of the last upload its boards were told to finish since they entered
    // the bootloader.
    std::optional<unsigned> finishedVersion() const;

    UsbTree& usb_;
    Options options_;
    TempDir inner_{"fd"};
    std::string linkPath_;
    std::string busPath_;
    std::unique_ptr<DockSim> console_;
    std::unique_ptr<BootSim> boot_;
    Pty port_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Phase phase_ = Phase::Console;
    std::vector<Phase> phases_{Phase::Console};
    int restarts_ = 0;
    int portHolders_ = 0;  // the dock thread's count of holders, as last drained
    bool stop_ = false;

    // Dock thread only.
    int consoleFd_ = -1;
    int bootFd_ = -1;
    int watchFd_ = -1;
    int watch_ = -1;
    int holders_ = 0;
    bool held_ = false;        // someone opened the port since it was plugged or released
    std::string pendingLine_;  // start of a line that may be the updater's first one
    bool lineStart_ = true;
    size_t bootMark_ = 0;    // the BootSim's command count when it entered its bootloader
    size_t switchMark_ = 0;  // its switch count when the updater took the port
    std::chrono::steady_clock::time_point restartAt_{};
    std::thread thread_;
};

}  // namespace tavtest
