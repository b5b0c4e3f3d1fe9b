/*
 * Defines the product name, version and platform words; the processor word is chosen at compile
 * time, and other processors stop the build.
 */
#include "core/Product.h"

namespace tavrel {

const char* const kProductName = "Quorvex Tavrel";
const char* const kVersion = "0.11.0";

const char* const kPlatformOs = "linux";
#if defined(__x86_64__)
const char* const kPlatformArch = "x86_64";
#elif defined(__aarch64__)
const char* const kPlatformArch = "aarch64";
#else
#error "tavrel is built for x86_64 and aarch64 only"
#endif

}  // namespace tavrel
