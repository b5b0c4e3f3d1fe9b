#pragma once

#include <string_view>

// The service's diagnostic output: one line per message on standard error,
// "<UTC time> <LEVEL> <message>", each line written whole under one lock.
namespace tavrel::log {

void setVerbose(bool on);
bool verbose();

void debug(std::string_view message);
void info(std::string_view message);
void warn(std::string_view message);
void error(std::string_view message);

// The line writer behind the four; level is always five characters.
void write(std::string_view level, std::string_view message);

}  // namespace tavrel::log
