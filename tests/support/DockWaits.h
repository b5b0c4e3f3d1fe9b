#pragma once

// Waits, through a client of the real service, for a dock to name itself and for the
// service to have announced it.

#include "support/RpcClient.h"

#include <chrono>
#include <string>

namespace tavtest {

// Until "docks.list" shows the dock named (a model) and streaming (a status).
inline bool waitNamed(RpcClient& client, const std::string& id, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const nlohmann::json list = client.result("docks.list");
        for (const auto& dock : list["docks"])
            if (dock["id"] == id && !dock["model"].is_null() && !dock["status"].is_null()) return true;
        client.pump(200ms);
    }
    return false;
}

// Right after waitNamed: the service announces the naming ("dock.changed") at its next
// publication tick, up to a second after "docks.list" shows it. Drops what is queued,
// waits for a tick that came after the listing (its "dock.status" follows its
// "dock.changed") and drops what came with it: nothing about the naming is still to come.
inline bool waitNamingAnnounced(RpcClient& client, std::chrono::milliseconds timeout = 5s) {
    client.takeNotifications();
    const bool ticked = client.waitNotification("dock.status", timeout).has_value();
    client.takeNotifications();
    return ticked;
}

}  // namespace tavtest
