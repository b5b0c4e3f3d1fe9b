#include "store/Store.h"

#include "service/core/Product.h"

#include <cstdlib>

namespace tavrel::store {

std::filesystem::path defaultDatabasePath() {
    std::filesystem::path base;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && *dataHome != '\0') {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".local" / "share";
    }
    return base / kProductName / "history.sqlite";
}

Store::Store(Options options) : options(std::move(options)) {}

Store::~Store() = default;

bool Store::open(std::string& error) {
    error = "history recording is not available in this build";
    return false;
}

void Store::maintain() {}

void Store::noteDock(const std::string&, const nlohmann::json&) {}

void Store::addStatus(const std::string&, const nlohmann::json&) {}

void Store::addEvent(const std::string&, const nlohmann::json&) {}

nlohmann::json Store::events(const std::string&, int) { return nlohmann::json::array(); }

}  // namespace tavrel::store
