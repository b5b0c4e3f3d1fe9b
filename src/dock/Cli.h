#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Text.h"

// The grammar of the dock console's replies. Pure functions: no state, no log,
// no exceptions for bad input, no dependence on the process locale.
namespace tavrel::cli {

// One record line of a streaming dock: "P 3 st=C ma=512".
struct StreamRecord {
    char type = 0;                              // B, C, E, P, T or V
    std::string subject;                        // first bare word before any field
    std::map<std::string, std::string> fields;  // key=value words

    // The field's text, empty when absent.
    std::string text(const std::string& key) const;
    // No value for an absent field, an empty text or "x" (not available).
    std::optional<double> number(const std::string& key) const;
    std::optional<long> integer(const std::string& key) const;
};

// One hub-port line of the "bd" reply.
struct BoardLink {
    int32_t hub = 0;
    int32_t hubPort = 0;
    int32_t dockPort = 0;
    int32_t childHub = 0;
    bool control = false;
    bool expansion = false;
};

// The "bd" reply.
struct BoardMap {
    int32_t ports = 0;
    bool sync = false;
    bool temp = false;
    bool extPsu = false;
    int32_t nodes = 0;
    std::vector<BoardLink> links;
};

using text::trim;
std::vector<std::string> splitWords(const std::string& text);

// The longest leading number, as the C library reads one ("12.5V" is 12.5);
// not-a-number and infinities are no value.
std::optional<double> toDouble(const std::string& text);
// The whole trimmed text as a base-10 64-bit integer, optional leading "-".
std::optional<long> toLong(const std::string& text);

std::optional<StreamRecord> parseStreamLine(const std::string& line);
// One line of a settings listing: "settings_set <key> <value>".
bool isSettingLine(const std::string& line);
// The settings of a listing's lines; lines that are none are skipped.
std::map<std::string, std::string> parseSettings(const std::vector<std::string>& lines);
BoardMap parseBoard(const std::vector<std::string>& lines);

}  // namespace tavrel::cli
