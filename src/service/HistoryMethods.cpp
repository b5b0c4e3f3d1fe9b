/*
 * Request handlers that answer from the history store, mostly later. Each pairs an Ask, which
 * starts one store query, with a Shape, which turns the store's JSON into the result. fromHistory
 * runs the query with completion on the store's thread, where it shapes the result and answers
 * through a kept copy of respond. dock.events and dock.history consult the registry first. A
 * failed query or shape becomes the error answer, with store::Busy first turned into an ApiError.
 */
#include "api/ApiError.h"
#include "dock/DockManager.h"
#include "service/Methods.h"
#include "service/RequestParams.h"
#include "store/Store.h"

#include <limits>
#include <optional>
#include <utility>

namespace tavrel {

using nlohmann::json;

namespace {

// Most stored events a "dock.events" answer carries.
constexpr int kStoredEventsLimit = 200;
// Defaults and maxima handed to readLimit. For example, a dock.samples limit of 9000 is cut to
// 5000, and no limit gives 500.
constexpr std::int32_t kHistoryDefault = 60;
constexpr std::int32_t kHistoryMaximum = 2000;
constexpr std::int32_t kSamplesDefault = 500;
constexpr std::int32_t kSamplesMaximum = 5000;
constexpr std::int32_t kPendingDefault = 500;
constexpr std::int32_t kPendingMaximum = 5000;

using Shape = std::function<json(json)>;
using Ask = std::function<void(store::Store::Done, store::Store::CompleteOn)>;

// A request refused because the history's queue is full is an expected
// condition: the store has logged it, once for the burst, and the client gets
// it as before without an error line of its own per request.
std::exception_ptr quietIfBusy(std::exception_ptr failure) {
    // Rethrowing is the only way to test the type held by an exception_ptr.
    try {
        std::rethrow_exception(failure);
    } catch (const store::Busy& busy) {
        // Busy becomes an ApiError with the internal-error code and the store's message; any other
        // failure returns as it was.
        return std::make_exception_ptr(api::ApiError(api::kInternalError, "internal_error", busy.what()));
    } catch (...) {
        return failure;
    }
}

// Answers later with the history's answer put in its shape. The answer is
// shaped and encoded on the store's thread, so a large one does not hold the
// loop, which is handed only the finished line.
void fromHistory(MethodContext& context, const Ask& ask, Shape shape) {
    // ask is called before fromHistory returns, so the Ask lambdas may capture context and locals
    // by reference. Only the completion runs later, and it owns copies of respond and shape.
    ask(
        [respond = context.respond, shape = std::move(shape)](json answer, std::exception_ptr failure) {
            json result;
            if (!failure) {
                try {
                    // A throwing shape is answered as a failure instead of escaping on the store's
                    // thread.
                    result = shape(std::move(answer));
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            if (failure) failure = quietIfBusy(failure);
            respond.fromAnyThread(std::move(result), failure);
        },
        store::Store::CompleteOn::StoreThread);
}

json unchanged(json answer) { return answer; }

void dockEvents(MethodContext& context, const json& params) {
    const std::string dockId = requireDockId(params, "dock.events");
    json result;
    // The registry's live events are fetched first and answer alone when no history is open.
    throwIfFailed(context.docks.events(dockId, result), dockId);
    if (!context.store.isOpen()) {
        context.answer(std::move(result));
        return;
    }
    auto& store = context.store;
    fromHistory(
        context,
        [&](store::Store::Done done, store::Store::CompleteOn where) {
            store.events(dockId, kStoredEventsLimit, std::move(done), where);
        },
        [result](json stored) {
            // An empty stored list falls back to the live events. They are captured by value
            // because this runs after dockEvents has returned.
            return stored.empty() ? result : json{{"events", std::move(stored)}};
        });
}

void dockHistory(MethodContext& context, const json& params) {
    const std::string dockId = requireDockId(params, "dock.history");
    const int limit = readLimit(params, kHistoryDefault, kHistoryMaximum);
    // An unknown dock is dock_not_found even without a history; a known dock with no open history
    // is not_supported.
    if (context.docks.find(dockId) == nullptr) throwIfFailed(DockManager::Result::NoSuchDock, dockId);
    if (!context.store.isOpen()) throwIfFailed(DockManager::Result::NotSupported, dockId);
    auto& store = context.store;
    // Read now so the answer gives the sampling interval beside the samples.
    const auto interval = store.settings().boardIntervalSeconds;
    fromHistory(
        context,
        [&](store::Store::Done done, store::Store::CompleteOn where) {
            store.environmentSamples(dockId, limit, std::move(done), where);
        },
        [interval](json samples) {
            return json{{"environment", {{"intervalSeconds", interval}, {"samples", std::move(samples)}}}};
        });
}

void dockSamples(MethodContext& context, const json& params) {
    const std::string dockId = requireDockId(params, "dock.samples");
    // A port number beyond 32 bits names no port, rather than whichever its low bits give.
    std::optional<int> port;
    bool noSuchPort = false;
    const auto found = params.find("port");
    // A missing or non-integer port leaves port empty for the store.
    if (found != params.end() && found->is_number_integer()) {
        // Unsigned is tested first because nlohmann reports unsigned numbers as integers too. For
        // example, 4294967297 sets noSuchPort instead of becoming port 1.
        if (found->is_number_unsigned()) {
            const auto value = found->get<std::uint64_t>();
            noSuchPort = value > static_cast<std::uint64_t>(std::numeric_limits<int>::max());
            if (!noSuchPort) port = static_cast<int>(value);
        } else {
            const auto value = found->get<std::int64_t>();
            noSuchPort = value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max();
            if (!noSuchPort) port = static_cast<int>(value);
        }
    }
    const int limit = readLimit(params, kSamplesDefault, kSamplesMaximum);
    // A port outside int answers an empty list at once, without asking the store.
    if (noSuchPort) {
        context.answer({{"samples", json::array()}});
        return;
    }
    auto& store = context.store;
    fromHistory(
        context,
        [&](store::Store::Done done, store::Store::CompleteOn where) {
            store.portSamples(dockId, port, limit, std::move(done), where);
        },
        [](json samples) {
            return json{{"samples", std::move(samples)}};
        });
}

void historyPending(MethodContext& context, const json& params) {
    const int limit = readLimit(params, kPendingDefault, kPendingMaximum);
    auto& store = context.store;
    fromHistory(
        context,
        [&](store::Store::Done done, store::Store::CompleteOn where) { store.pending(limit, std::move(done), where); },
        unchanged);
}

void historyAcknowledge(MethodContext& context, const json& params) {
    // Params that are not an object count as having no cursor.
    const auto cursor = params.is_object() ? params.find("cursor") : params.end();
    if (cursor == params.end() || !cursor->is_object())
        throw api::ApiError(api::kInvalidParams, "invalid_params", "history.acknowledge requires a parameter cursor");
    // A member that is not a row id is the client's mistake, named as such.
    for (const char* key : {"events", "portSamples", "boardSamples"}) {
        const auto member = cursor->find(key);
        // Null and any number, fractions included, pass. A string, array or object member is
        // refused before the store sees it.
        if (member != cursor->end() && !member->is_null() && !member->is_number())
            throw api::ApiError(api::kInvalidParams, "invalid_params",
                                std::string("history.acknowledge requires a number in cursor member ") + key);
    }
    auto& store = context.store;
    // A reference into params; the Ask passes it to markUploaded within the fromHistory call.
    const json& marks = *cursor;
    fromHistory(
        context,
        [&](store::Store::Done done, store::Store::CompleteOn where) {
            store.markUploaded(marks, std::move(done), where);
        },
        unchanged);
}

void historyStats(MethodContext& context, const json&) {
    auto& store = context.store;
    fromHistory(
        context, [&](store::Store::Done done, store::Store::CompleteOn where) { store.stats(std::move(done), where); },
        unchanged);
}

}  // namespace

// Registers the six history and event methods under their request names.
void addHistoryMethods(MethodTable& table) {
    table["dock.events"] = dockEvents;
    table["dock.history"] = dockHistory;
    table["dock.samples"] = dockSamples;
    table["history.pending"] = historyPending;
    table["history.acknowledge"] = historyAcknowledge;
    table["history.stats"] = historyStats;
}

}  // namespace tavrel
