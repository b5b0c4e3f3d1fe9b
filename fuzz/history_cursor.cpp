// The history's readings of outside text: stored times, the columns taken from a
// published status, and an upload cursor acknowledged on a real history file.
#include "FuzzInput.h"
#include "store/Columns.h"
#include "store/Store.h"
#include "support/WaitFor.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

tavrel::store::Store& history() {
    static std::unique_ptr<tavrel::store::Store> store = [] {
        tavrel::store::Options options;
        options.path =
            std::filesystem::temp_directory_path() / ("fuzz-history-" + std::to_string(::getpid())) / "history.sqlite";
        auto opened = std::make_unique<tavrel::store::Store>(options);
        std::string error;
        if (!opened->open(error)) std::abort();
        opened->addEvent(
            "A", {{"sinceBootSeconds", 1}, {"type", "attach"}, {"port", 1}, {"at", "2026-01-01T00:00:00.000Z"}});
        return opened;
    }();
    return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace columns = tavrel::store::columns;
    const std::string text(tavrel::fuzz::text(data, size));
    (void)columns::parseTimestamp(text);
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    (void)columns::milliamps(value);
    (void)columns::batteryPercent(value);
    (void)columns::deviceName(value);
    (void)columns::int64Field(value, "sinceBootSeconds");
    try {
        tavtest::waitFor(history(), &tavrel::store::Store::markUploaded, value);
    } catch (const nlohmann::json::exception&) {}
    (void)tavtest::waitFor(history(), &tavrel::store::Store::pending, 5);
    return 0;
}
