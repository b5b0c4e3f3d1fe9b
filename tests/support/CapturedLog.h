#pragma once

#include <cstddef>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <utility>

namespace tavtest {

// Keeps what the service's log writes to standard error while it lives: it stands
// in for std::cerr's buffer, which the log writes its lines through when replaced.
// Lines may come from other threads (each line under the log's own lock); reading
// them back meanwhile is safe. Make it before those threads start and let it go
// after they end, since the swap of std::cerr's buffer itself is not guarded.
class CapturedLog {
public:
    CapturedLog() : old(std::cerr.rdbuf(&kept)) {}
    ~CapturedLog() { std::cerr.rdbuf(old); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Everything written so far.
    std::string str() const { return kept.text(); }
    // Everything written since the last take, and forgets it.
    std::string take() { return kept.take(); }
    bool contains(const std::string& part) const { return str().find(part) != std::string::npos; }
    // Non-overlapping occurrences of part in everything written so far.
    std::size_t count(const std::string& part) const {
        const std::string all = str();
        std::size_t n = 0;
        for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size())) ++n;
        return n;
    }

private:
    class Kept : public std::streambuf {
    public:
        std::string text() const {
            std::lock_guard lock(mutex);
            return written;
        }
        std::string take() {
            std::lock_guard lock(mutex);
            return std::exchange(written, {});
        }

    protected:
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard lock(mutex);
            written.append(s, static_cast<std::size_t>(n));
            return n;
        }
        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
            std::lock_guard lock(mutex);
            written += traits_type::to_char_type(c);
            return c;
        }

    private:
        mutable std::mutex mutex;
        std::string written;
    };

    Kept kept;
    std::streambuf* old;
};

}  // namespace tavtest
