#pragma once

#include "api/ApiError.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace tavrel::api {

// {"error":{"code":..,"data":{"reason":..},"message":..},"id":..,"jsonrpc":"2.0"}
nlohmann::json makeErrorResponse(const nlohmann::json& id, int code, const std::string& reason,
                                 const std::string& message);

// {"jsonrpc":"2.0","method":..,"params":..}
nlohmann::json makeNotification(const std::string& method, const nlohmann::json& params);

// Compact JSON plus a newline; invalid UTF-8 becomes U+FFFD, non-ASCII stays raw.
std::string encodeLine(const nlohmann::json& message);

// How one request is answered, once: with its result, or with the exception
// it failed with (an ApiError or any other std::exception). Calling it runs on
// the loop and encodes the answer there. An answer made on another thread goes
// through fromAnyThread instead: it is encoded on that thread, and the loop is
// handed only the finished line. Neither call throws; an answer that cannot be
// built or handed over becomes an internal error (-32603). Copies share the
// request: the first answer given through any of them stands, later ones are
// dropped, on whichever thread they come.
class Respond {
public:
    using Answer = std::function<void(nlohmann::json result, std::exception_ptr failure)>;

    Respond() = default;
    Respond(std::nullptr_t) {}
    // A plain completion: fromAnyThread calls it on the calling thread.
    template <typename F>
    requires std::is_invocable_v<F&, nlohmann::json, std::exception_ptr> &&
        (!std::is_same_v<std::decay_t<F>, Respond>)Respond(F answer)
        : onLoop(std::move(answer)), answered(std::make_shared<std::atomic<bool>>(false)) {}
    // onLoop is called on the loop; anyThread on whatever thread has the answer.
    Respond(Answer onLoop, Answer anyThread)
        : onLoop(std::move(onLoop)), anyThread(std::move(anyThread)),
          answered(std::make_shared<std::atomic<bool>>(false)) {}

    void operator()(nlohmann::json result, std::exception_ptr failure) const {
        if (first()) onLoop(std::move(result), failure);
    }
    void fromAnyThread(nlohmann::json result, std::exception_ptr failure) const {
        if (first()) (anyThread ? anyThread : onLoop)(std::move(result), failure);
    }
    explicit operator bool() const { return static_cast<bool>(onLoop); }

private:
    bool first() const { return answered && !answered->exchange(true); }

    Answer onLoop;
    Answer anyThread;
    std::shared_ptr<std::atomic<bool>> answered;
};

// A request handler that answers through respond, before it returns or later.
using DeferringHandler = std::function<void(const std::string& method, const nlohmann::json& params, Respond respond)>;

struct Request {
    nlohmann::json id;   // null when the message had none
    bool hasId = false;  // a notification from a client gets no answer
    std::string method;
    nlohmann::json params;
};

// Parses and checks one non-empty line: the request, or the encoded error to send back.
std::variant<Request, std::string> readRequest(const std::string& line);

// The encoded answer to a request, or nothing for a notification. A failure
// that is not an ApiError is logged as the request's failure.
std::optional<std::string> answer(const Request& request, nlohmann::json result, std::exception_ptr failure);

// The same, but it does not throw: when the answer cannot be built (out of
// memory, say) the request gets the internal error -32603 instead. Safe on any
// thread: it reads only the request given.
std::optional<std::string> answerSafely(const Request& request, nlohmann::json result,
                                        std::exception_ptr failure) noexcept;

// The internal error -32603 for a request whose answer could not be delivered,
// or nothing for a notification (and when even that cannot be built).
std::optional<std::string> internalErrorLine(const Request& request, const std::string& message) noexcept;

}  // namespace tavrel::api
