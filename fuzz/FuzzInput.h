#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What every fuzz target needs from libFuzzer's bytes.
namespace tavrel::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The input cut at each line feed, as a console reply arrives line by line.
inline std::vector<std::string> lines(std::string_view input) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        out.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace tavrel::fuzz
