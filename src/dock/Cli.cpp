/*
 * Parses the dock console's text replies: stream record lines, settings listings and the "bd"
 * board reply. Each parser works on the words splitWords produces, and numbers are read with
 * std::from_chars, so the locale plays no part. Bad input yields nullopt, zero or a skipped line
 * rather than an exception.
 */
#include "dock/Cli.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tavrel::cli {

namespace {

using text::isSpace;
using text::low32;

// Leading hexadecimal significand after "0x", as the C library reads it; nullopt
// when no hex digit follows (the caller then reads the lone "0").
std::optional<double> readHex(const char* first, const char* last) {
    double value = 0.0;
    auto result = std::from_chars(first, last, value, std::chars_format::hex);
    if (result.ec == std::errc::invalid_argument) return std::nullopt;
    if (result.ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
    return value;
}

}  // namespace

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        // Runs of blanks and trailing blanks add no empty word.
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

std::optional<double> toDouble(const std::string& input) {
    const std::string text = trim(input);
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    bool negative = false;
    // The sign is taken by hand because from_chars accepts no '+' and the hex branch needs it
    // stripped; a second sign, as in "+-5", is rejected.
    if (*first == '+' || *first == '-') {
        negative = *first == '-';
        ++first;
        if (first != last && (*first == '+' || *first == '-')) return std::nullopt;
    }
    // from_chars takes no sign, no "inf"/"nan" worth keeping and no "0x" prefix.
    std::optional<double> value;
    if (last - first >= 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
        value = readHex(first + 2, last);
        // "0xg" reads as 0, like the lone leading zero.
        if (!value) value = 0.0;
    } else {
        double parsed = 0.0;
        // Reads the longest leading number and ignores the rest: "12.5V" gives 12.5. "inf" and
        // "nan" parse here but fail the finiteness check below.
        auto result = std::from_chars(first, last, parsed, std::chars_format::general);
        if (result.ec != std::errc()) return std::nullopt;
        value = parsed;
    }
    if (!std::isfinite(*value)) return std::nullopt;
    // The sign is applied last: "-0x10" gives -16.
    return negative ? -*value : *value;
}

std::optional<long> toLong(const std::string& input) {
    const std::string text = trim(input);
    if (text.empty()) return std::nullopt;
    long value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Trailing text, a '+' sign or overflow gives nullopt: "12V" and "+5" are no value.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string StreamRecord::text(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

std::optional<double> StreamRecord::number(const std::string& key) const {
    const std::string value = text(key);
    if (value.empty() || value == "x") return std::nullopt;
    return toDouble(value);
}

std::optional<long> StreamRecord::integer(const std::string& key) const {
    const std::string value = text(key);
    if (value.empty() || value == "x") return std::nullopt;
    return toLong(value);
}

std::optional<StreamRecord> parseStreamLine(const std::string& line) {
    const auto words = splitWords(line);
    // The first word must be exactly one character and one of the six record types.
    if (words.empty() || words[0].size() != 1) return std::nullopt;
    const char type = words[0][0];
    if (type != 'B' && type != 'C' && type != 'E' && type != 'P' && type != 'T' && type != 'V') {
        return std::nullopt;
    }
    StreamRecord record;
    record.type = type;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        const auto eq = word.find('=');
        if (eq != std::string::npos) {
            // A repeated key keeps its last value; "a=b=c" stores key "a" with value "b=c".
            record.fields[word.substr(0, eq)] = word.substr(eq + 1);
        } else if (record.fields.empty() && record.subject.empty()) {
            record.subject = word;
        }
    }
    return record;
}

namespace {

constexpr std::string_view kSettingPrefix = "settings_set ";

}  // namespace

bool isSettingLine(const std::string& line) {
    // The prefix includes its space, so a trimmed bare "settings_set" does not match.
    return trim(line).compare(0, kSettingPrefix.size(), kSettingPrefix) == 0;
}

std::map<std::string, std::string> parseSettings(const std::vector<std::string>& lines) {
    std::map<std::string, std::string> settings;
    for (const auto& raw : lines) {
        const std::string line = trim(raw);
        if (!isSettingLine(line)) continue;
        const std::string rest = line.substr(kSettingPrefix.size());
        const auto space = rest.find(' ');
        if (space == std::string::npos) {
            // A key with no value maps to an empty string; a repeated key keeps its last value.
            settings[rest] = "";
        } else {
            // The value keeps inner spaces: "settings_set local_name Bench 2" gives "Bench 2".
            settings[rest.substr(0, space)] = trim(rest.substr(space + 1));
        }
    }
    return settings;
}

namespace {

int32_t intOrZero(const std::string& text) {
    auto value = toLong(text);
    // Non-numeric text gives 0.
    return value ? low32(*value) : 0;
}

std::string joined(const std::vector<std::string>& words, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (!text.empty()) text += ' ';
        text += words[i];
    }
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A hub-port line, or nothing when the line is not one.
std::optional<BoardLink> hubPortLine(const std::vector<std::string>& words) {
    // Needs "Hub", a hub number, "Port", a port word and one more word. The port number may stand
    // alone after a ":" word or carry a leading colon; "3:" fails toLong, so that line is no
    // hub-port line.
    if (words.size() < 5 || words[0] != "Hub" || words[2] != "Port") return std::nullopt;
    std::size_t portIndex = 3;
    if (words[3] == ":") portIndex = 4;
    std::string portWord = words[portIndex];
    if (!portWord.empty() && portWord[0] == ':') portWord.erase(0, 1);
    const auto hub = toLong(words[1]);
    const auto port = toLong(portWord);
    if (!hub || !port) return std::nullopt;

    BoardLink link;
    link.hub = low32(*hub);
    link.hubPort = low32(*port);
    const std::vector<std::string> description(words.begin() + static_cast<long>(portIndex) + 1, words.end());
    const std::string text = joined(words, portIndex + 1);
    // The first match wins. "Hub n" sets childHub and "Port n" sets dockPort; text starting with
    // "Control" or "Expansion" sets a flag. Any other description still returns a link with every
    // field at zero.
    if (description.size() >= 2 && description[0] == "Hub") {
        link.childHub = intOrZero(description[1]);
    } else if (description.size() >= 2 && description[0] == "Port") {
        link.dockPort = intOrZero(description[1]);
    } else if (startsWith(text, "Control")) {
        link.control = true;
    } else if (startsWith(text, "Expansion")) {
        link.expansion = true;
    }
    return link;
}

}  // namespace

BoardMap parseBoard(const std::vector<std::string>& lines) {
    BoardMap map;
    for (const auto& line : lines) {
        // Hub-port lines are tried first, so they never reach the key-value parsing below.
        if (auto link = hubPortLine(splitWords(line))) {
            map.links.push_back(*link);
            continue;
        }
        // Splits at the first colon; unknown keys are ignored, and flags are true only for the
        // exact value "1".
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if (key == "Ports") {
            map.ports = intOrZero(value);
        } else if (key == "Nodes") {
            map.nodes = intOrZero(value);
        } else if (key == "Sync") {
            map.sync = value == "1";
        } else if (key == "Temp") {
            map.temp = value == "1";
        } else if (key == "EXTPSU") {
            map.extPsu = value == "1";
        }
    }
    return map;
}

}  // namespace tavrel::cli
