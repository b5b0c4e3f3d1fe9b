// The history's reading of outside text: an upload cursor acknowledged on a real
// history file.
#include "FuzzInput.h"
#include "store/Store.h"
#include "support/WaitFor.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

// One store for the whole process, opened on first use and kept, so every input is acknowledged
// against the same file.
tavrel::store::Store& history() {
    static std::unique_ptr<tavrel::store::Store> store = [] {
        tavrel::store::Options options;
        // The process id in the folder name keeps fuzzers running side by side apart from each
        // other's files.
        options.path =
            std::filesystem::temp_directory_path() / ("fuzz-history-" + std::to_string(::getpid())) / "history.sqlite";
        auto opened = std::make_unique<tavrel::store::Store>(options);
        std::string error;
        if (!opened->open(error)) std::abort();
        // 2026-01-01T00:00:00Z
        const std::chrono::system_clock::time_point at{std::chrono::seconds(1767225600)};
        opened->addEvent("A", {at, "attach", 1, 1});
        return opened;
    }();
    return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(tavrel::fuzz::text(data, size));
    // Parsed without exceptions: text that is not JSON comes back discarded and is skipped.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    try {
        // A cursor member of the wrong type fails as the library's exception, which is ignored
        // here.
        tavtest::waitFor(history(), &tavrel::store::Store::markUploaded, value);
    } catch (const nlohmann::json::exception&) {}
    (void)tavtest::waitFor(history(), &tavrel::store::Store::pending, 5);
    return 0;
}
