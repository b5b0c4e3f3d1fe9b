// The parameter checks of every request method: the first byte picks a method and
// the history (open or closed), the rest is the "params" of a request line that goes
// through the JSON-RPC layer as a client's would, depth check and all. A method may
// refuse with an API error; any other failure, thrown or answered later, is a fault.
//
// The registry knows two docks without a control port: "A" (a control adapter whose
// tty was not found) and "B" (in its bootloader, no adapter at all). Firmware installs,
// leaving the bootloader, console writes and settings changes are therefore refused
// before they start anything (no tty, no session), so every method can stay in: no
// updater is looked for or spawned, no port opened, no file outside the history touched.
// The settings check a session would run is fed the same config directly.
#include "FuzzInput.h"
#include "api/JsonRpc.h"
#include "dock/DockManager.h"
#include "dock/SettingsApply.h"
#include "service/Methods.h"
#include "store/Store.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace {

using nlohmann::json;
using namespace tavrel;

// Swallows the service's log lines, which would otherwise flood the fuzzer's output.
class Discard : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

usb::Dock makeDock(const std::string& id, bool bootloader) {
    usb::Dock dock;
    dock.id = id;
    dock.bootloader = bootloader;
    dock.product = "Casklet 16";
    dock.bus = 3;
    dock.path = id == "A" ? "1" : "2";
    if (!bootloader) {
        usb::ControlPort control;  // tty stays empty: the scan found no node
        control.device.bus = 3;
        control.device.path = dock.path + ".4";
        control.device.vendorId = "0403";
        control.device.productId = "6001";
        control.device.serialNumber = "FT" + id;
        dock.control = control;
    }
    return dock;
}

// The history's own folder, removed when the fuzzer exits.
std::filesystem::path historyFolder() {
    static const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("fuzz-requests-" + std::to_string(::getpid()));
    return folder;
}

struct World {
    Discard quiet;
    asio::io_context io;
    store::Store history{[] {
        store::Options options;
        options.path = historyFolder() / "history.sqlite";
        return options;
    }()};
    store::Store closed{store::Options{}};  // never opened: every query gives its empty answer
    DockManager docks{io, DockManager::Setup{[](const std::string&, const json&) {}, &history, "/nonexistent/plovet",
                                             DockSession::Timings{}}};
    MethodTable table = methodTable();
    std::vector<std::string> names;
    DockState state{"A"};

    World() {
        std::cerr.rdbuf(&quiet);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(historyFolder(), ignored);
        });
        std::string error;
        if (!history.open(error)) {
            std::fprintf(stderr, "cannot open the history: %s\n", error.c_str());
            std::abort();
        }
        docks.update({makeDock("A", false), makeDock("B", true)});
        docks.historyOpened();
        // Neither timer of the registry may fire while the fuzzer runs: results must
        // not depend on the wall clock.
        docks.stop();
        io.poll();
        history.addEvent("A", {std::nullopt, "attach", 1, 1});
        history.addStatus("A", {30.25, std::nullopt, false, {{1, "charging", 1.2, std::nullopt, std::nullopt, ""}}});
        for (const auto& [name, handler] : table) names.push_back(name);
        state.setSettings({{"local_name", "Dock"}, {"sync_chrg", "0 0 0 0"}, {"remap_ports", "0 1 2 3"}});
    }
};

World& world() {
    static World* made = new World();  // never destroyed: no teardown order to get wrong
    return *made;
}

[[noreturn]] void fault(const std::string& method, const char* what) {
    std::fprintf(stderr, "request %s: unexpected exception: %s\n", method.c_str(), what);
    std::abort();
}

// Anything a method fails with but a refusal is a fault.
void check(const std::string& method, std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const api::ApiError&) {
    } catch (const json::type_error& e) {
        // The store reads an acknowledged cursor as it is given; a member that is not
        // a number fails as the library's type error, an internal error for the client.
        if (method != "history.acknowledge") fault(method, e.what());
    } catch (const std::exception& e) {
        fault(method, e.what());
    } catch (...) {
        fault(method, "not a std::exception");
    }
}

// What the service does with a request: the method answers through its Respond, at
// once or later from the history's thread. Waits for that answer, which must not
// be a fault.
std::pair<json, std::exception_ptr> handle(store::Store& store, const std::string& method, const json& params) {
    World& w = world();
    std::promise<std::pair<json, std::exception_ptr>> answered;
    api::Respond respond = [&answered](json result, std::exception_ptr failure) {
        answered.set_value({std::move(result), failure});
    };
    if (method == "dock.setConfig" && params.is_object() && params.contains("config")) {
        try {
            (void)settings::plan(params["config"], w.state);
        } catch (const std::invalid_argument&) {}
    }
    answerRequest(w.table, w.docks, store, method, params, std::move(respond));
    auto answer = answered.get_future().get();
    check(method, answer.second);
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    World& w = world();
    const std::size_t pick = data[0] % (2 * w.names.size());
    const std::string& method = w.names[pick % w.names.size()];
    store::Store& store = pick < w.names.size() ? w.history : w.closed;
    const std::string params(tavrel::fuzz::text(data + 1, size - 1));
    // The server cuts its input at line feeds: a params text holding one never arrives whole.
    if (params.empty() || params.find('\n') != std::string::npos) return 0;

    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    auto read = api::readRequest(line);
    std::optional<std::string> reply;
    if (auto* error = std::get_if<std::string>(&read)) {
        reply = std::move(*error);
    } else {
        const auto& request = std::get<api::Request>(read);
        auto [result, failure] = handle(store, request.method, request.params);
        reply = api::answer(request, std::move(result), failure);
    }
    // Every reply is one line of JSON.
    if (!reply || reply->empty() || reply->back() != '\n' || reply->find('\n') != reply->size() - 1) std::abort();
    (void)json::parse(*reply);
    // Whatever a request queued runs now; nothing waits for time to pass.
    for (int i = 0; i < 8 && w.io.poll() > 0; ++i) {}
    return 0;
}
