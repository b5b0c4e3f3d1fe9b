/*
 * A table of function pointers bound by load from the libraries that SharedLibrary holds. Every
 * pointer stays null until bound. ok tells whether the required ones are all present. The optional
 * ones are checked where they are used. The four type codes are what Reader compares
 * plist_get_node_type against.
 */
#pragma once

#include <cstdint>

#include "devices/SharedLibrary.h"
#include "devices/ios/IosProbe.h"

namespace tavrel::devices {

// Handles and nodes are opaque pointers; the libraries' enums are int-sized.
struct IosProbe::Library {
    // Members go in reverse order: libplist is closed before libimobiledevice.
    SharedLibrary imobiledevice;
    SharedLibrary plist;
    // Set only by load: true when every required function is bound.
    bool ok = false;

    int (*idevice_new)(void** device, const char* udid) = nullptr;
    int (*idevice_free)(void* device) = nullptr;
    int (*lockdownd_client_new_with_handshake)(void* device, void** client, const char* label) = nullptr;
    int (*lockdownd_get_value)(void* client, const char* domain, const char* key, void** value) = nullptr;
    int (*lockdownd_client_free)(void* client) = nullptr;
    // Null unless the query, goodbye and free functions are bound too, so askOne needs to test
    // only this pointer.
    int (*diagnostics_relay_client_start_service)(void* device, void** relay, const char* label) = nullptr;
    int (*diagnostics_relay_query_ioregistry_entry)(void* relay, const char* name, const char* entryClass,
                                                    void** result) = nullptr;
    int (*diagnostics_relay_goodbye)(void* relay) = nullptr;
    int (*diagnostics_relay_client_free)(void* relay) = nullptr;
    void* (*plist_dict_get_item)(void* dictionary, const char* key) = nullptr;
    void* (*plist_new_bool)(uint8_t value) = nullptr;
    void* (*plist_new_uint)(uint64_t value) = nullptr;
    void* (*plist_new_real)(double value) = nullptr;
    void* (*plist_new_string)(const char* value) = nullptr;
    int (*plist_get_node_type)(void* node) = nullptr;
    void (*plist_get_uint_val)(void* node, uint64_t* value) = nullptr;
    void (*plist_get_bool_val)(void* node, uint8_t* value) = nullptr;
    void (*plist_get_real_val)(void* node, double* value) = nullptr;
    void (*plist_get_string_val)(void* node, char** value) = nullptr;
    void (*plist_free)(void* node) = nullptr;
    // Optional; plistString falls back to std::free when it is null.
    void (*plist_mem_free)(void* text) = nullptr;

    // Defaults used when learnNodeTypes did not run. Once it runs, a code may be -1 if its node
    // could not be made.
    int32_t boolType = 0;
    int32_t uintType = 1;
    int32_t realType = 2;
    int32_t stringType = 3;

    // Searches both libraries and binds what they offer; ok tells whether that was enough.
    void load(const IosProbe::LibraryNames& names);
    // Called only from load, and only once ok is true and all four constructors are bound.
    void learnNodeTypes();
};

}  // namespace tavrel::devices
