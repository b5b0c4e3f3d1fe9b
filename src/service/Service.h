#pragma once

#include "api/ApiServer.h"
#include "dock/DockManager.h"
#include "service/Methods.h"
#include "service/ServiceOptions.h"
#include "core/Notify.h"
#include "dock/GuardedTimer.h"
#include "store/Store.h"
#include "usb/UsbMonitor.h"

#include <asio.hpp>
#include <nlohmann/json.hpp>

namespace tavrel {

// Owns every part of the service, wires their callbacks and runs the one event
// loop on the main thread. Members are built in this order and torn down in reverse.
class Service {
public:
    explicit Service(ServiceOptions options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int run();
    void rescan();
    void scheduleHousekeeping();
    // Answers through respond: at once, or once the history has answered.
    void handleRequest(const std::string& method, const nlohmann::json& params, api::Respond respond);
    void shutdown();

    static nlohmann::json serviceInfo();

private:
    void forwardNotification(const std::string& method, const nlohmann::json& params);
    // A scan that could not read the USB tree changes no dock: said once, tried again soon.
    void usbScanFailed(const std::string& reason);
    void usbScanWorked();

    ServiceOptions options;
    asio::io_context io;
    asio::signal_set signals;
    store::Store store;
    asio::steady_timer housekeepingTimer;
    DockManager docks;
    api::ApiServer api;
    usb::SysfsRegistry usbRegistry;
    usb::UsbMonitor usbMonitor;
    // Armed while scans keep failing; waits longer after each failure, up to a bound.
    GuardedTimer usbRetryTimer;
    std::chrono::milliseconds usbRetryDelay{0};
    bool usbScanFailing = false;
    // Request methods by name.
    MethodTable methods = methodTable();
};

}  // namespace tavrel
