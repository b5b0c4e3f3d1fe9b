#pragma once

// Waits for an answer given through a completion, as the history gives its
// answers, for tests and tools that read the history from outside the event
// loop. Header only, so that the support libraries themselves stay free of the
// service's headers.
#include "store/Store.h"

#include <exception>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

namespace tavtest {

// Calls ask with a completion (json result, std::exception_ptr failure) and
// waits until it is called, on whatever thread: the result, or the failure
// thrown here. What ask itself throws comes straight through.
template <typename Ask>
nlohmann::json waitFor(Ask&& ask) {
    auto answer = std::make_shared<std::promise<nlohmann::json>>();
    auto result = answer->get_future();
    std::forward<Ask>(ask)([answer](nlohmann::json value, std::exception_ptr failure) {
        if (failure) {
            answer->set_exception(failure);
        } else {
            answer->set_value(std::move(value));
        }
    });
    return result.get();
}

// The answer to one of the history's queries, waited for; the completion runs on
// the store's thread, so no event loop has to run meanwhile. For example
// waitFor(store, &Store::events, "A", 10).
template <typename... Params, typename... Args>
nlohmann::json waitFor(tavrel::store::Store& store, void (tavrel::store::Store::*query)(Params...), Args&&... args) {
    return waitFor([&](tavrel::store::Store::Done done) {
        (store.*query)(std::forward<Args>(args)..., std::move(done), tavrel::store::Store::CompleteOn::StoreThread);
    });
}

}  // namespace tavtest
