#pragma once

namespace tavrel {

extern const char* const kProductName;
extern const char* const kVersion;

// The build's platform words, "linux" and the processor, as in "linux/x86_64".
extern const char* const kPlatformOs;
extern const char* const kPlatformArch;

}  // namespace tavrel
