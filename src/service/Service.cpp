#include "service/Service.h"

#include "core/Log.h"
#include "core/Product.h"
#include "usb/Scan.h"

#include <algorithm>
#include <csignal>

namespace tavrel {

namespace {

constexpr int kProtocolVersion = 15;
constexpr std::chrono::seconds kHousekeepingInterval{900};
// A scan that could not read the USB tree is tried again this soon, then after twice the
// wait of the try before, up to the longest: the tree comes back without a hotplug.
constexpr std::chrono::milliseconds kUsbRetryFirst{1000};
constexpr std::chrono::milliseconds kUsbRetryLongest{8000};

}  // namespace

Service::Service(ServiceOptions opts)
    : options(std::move(opts)), io(), signals(io, SIGINT, SIGTERM), store(options.storeOptions), housekeepingTimer(io),
      docks(io, DockManager::Setup{[this](const std::string& method, const nlohmann::json& params) {
                                       forwardNotification(method, params);
                                   },
                                   &store,
                                   options.updaterPath,
                                   DockSession::Timings{},
                                   {},
                                   [this] { rescan(); }}),
      api(io, options.socketPath, serviceInfo(),
          [this](const std::string& method, const nlohmann::json& params, api::Respond respond) {
              handleRequest(method, params, std::move(respond));
          }),
      usbRegistry(options.usbRoots), usbMonitor(io, options.usbRoots, [this] { rescan(); }), usbRetryTimer(io) {
    // The history answers on its own thread; its answers are handled on the loop.
    store.deliverWith([this](std::function<void()> work) { asio::post(io, std::move(work)); });
}

Service::~Service() = default;

nlohmann::json Service::serviceInfo() {
    return {{"product", kProductName}, {"version", kVersion}, {"protocol", kProtocolVersion}};
}

void Service::handleRequest(const std::string& method, const nlohmann::json& params, api::Respond respond) {
    answerRequest(methods, docks, store, method, params, std::move(respond));
}

void Service::forwardNotification(const std::string& method, const nlohmann::json& params) {
    api.notify(method, params);
}

int Service::run() {
    log::info(std::string(kProductName) + " " + kVersion + " starting on " + kPlatformOs + "/" + kPlatformArch);
    try {
        api.start();
    } catch (const std::exception& e) {
        log::error("Cannot listen on " + options.socketPath + ": " + e.what());
        return 1;
    }
    log::info("Listening on " + options.socketPath);

    try {
        usbMonitor.start();
    } catch (const std::exception& e) {
        log::warn(std::string("USB hotplug monitoring unavailable; docks are only detected at startup: ") + e.what());
    }

    rescan();

    if (options.history) {
        // Opened (and, after a crash, recovered) on the history's own thread:
        // docks and clients are served meanwhile, and history requests wait for it.
        store.openInBackground([this](bool ok, const std::string& error) {
            if (!ok) {
                log::warn("History unavailable, carrying on without it: " + error);
                return;
            }
            log::info("History in " + options.storeOptions.path.string() + ", kept for " +
                      std::to_string(options.storeOptions.retentionDays) + " days");
            docks.historyOpened();
            scheduleHousekeeping();
        });
    }

    if (options.deviceDetails) docks.enableDeviceDetails();

    signals.async_wait([this](const asio::error_code& ec, int signalNumber) {
        if (ec) return;
        log::info(std::string("Received ") + (signalNumber == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
        shutdown();
    });

    io.run();
    log::info("Stopped");
    return 0;
}

void Service::rescan() {
    try {
        // Taken before the tree is read: the prober compares it with its own passes.
        const auto scannedAt = std::chrono::steady_clock::now();
        auto scanned = usb::scanDocks(usbRegistry);
        usbScanWorked();
        docks.update(std::move(scanned), scannedAt);
    } catch (const usb::RegistryError& e) {
        usbScanFailed(e.what());
    } catch (const std::exception& e) {
        log::error(std::string("Scanning the USB tree failed: ") + e.what());
    }
}

void Service::usbScanFailed(const std::string& reason) {
    // One line for the whole spell: a retry every few seconds must not flood the log.
    if (!usbScanFailing) {
        log::warn("Scanning the USB tree failed: " + reason + "; keeping the docks as they are and trying again");
        usbScanFailing = true;
        usbRetryDelay = kUsbRetryFirst;
    } else {
        log::debug("Scanning the USB tree failed again: " + reason);
    }
    // A hotplug rescan that fails meanwhile leaves the retry already waiting alone.
    if (usbRetryTimer.pending()) return;
    usbRetryTimer.arm(usbRetryDelay, [this] { rescan(); });
    usbRetryDelay = std::min(usbRetryDelay * 2, kUsbRetryLongest);
}

void Service::usbScanWorked() {
    if (!usbScanFailing) return;
    usbScanFailing = false;
    usbRetryTimer.disarm();
    log::info("Scanning the USB tree works again");
}

void Service::scheduleHousekeeping() {
    // 900 s from now, saturating rather than wrapping at the far end of the clock.
    const auto now = asio::steady_timer::clock_type::now();
    const auto latest = asio::steady_timer::time_point::max();
    const auto expiry = now > latest - kHousekeepingInterval ? latest : now + kHousekeepingInterval;
    housekeepingTimer.expires_at(expiry);
    housekeepingTimer.async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        store.maintain();
        scheduleHousekeeping();
    });
}

void Service::shutdown() {
    asio::error_code ignored;
    signals.cancel(ignored);
    housekeepingTimer.cancel();
    usbRetryTimer.disarm();
    usbMonitor.stop();
    api.stop();
    // Stopping takes a running updater with it; the log says which docks it leaves.
    docks.warnFirmwareCutShort();
    docks.stop();
    // What the history still has queued is written before the loop ends.
    store.close();
    io.stop();
}

}  // namespace tavrel
