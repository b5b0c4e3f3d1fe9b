/*
 * Binds the functions a child needs from libimobiledevice and a libplist. It finds
 * libimobiledevice first and takes the plist functions from that same handle when it exports
 * plist_free. Only when it does not is a separate libplist loaded. A fixed set of required
 * functions decides ok. The diagnostics relay is kept only when all four of its functions are
 * bound. The node-type codes are asked of the library when its constructors exist.
 */
#include "devices/ios/IosProbeLibrary.h"

namespace tavrel::devices {

void IosProbe::Library::load(const IosProbe::LibraryNames& names) {
    // Without libimobiledevice nothing is bound and ok stays false.
    if (!loadFirstLibrary(imobiledevice, names.imobiledevice)) return;
    // libimobiledevice brings the libplist it was built with; its nodes must be read
    // and freed by that same copy, never by another version found by name.
    void* plistSource = imobiledevice.handle;
    if (!lookUpSymbol(plistSource, "plist_free")) {
        if (!loadFirstLibrary(plist, names.plist)) return;
        plistSource = plist.handle;
    }

    void* imd = imobiledevice.handle;
    bindSymbol(idevice_new, imd, "idevice_new");
    bindSymbol(idevice_free, imd, "idevice_free");
    bindSymbol(lockdownd_client_new_with_handshake, imd, "lockdownd_client_new_with_handshake");
    bindSymbol(lockdownd_get_value, imd, "lockdownd_get_value");
    bindSymbol(lockdownd_client_free, imd, "lockdownd_client_free");
    bindSymbol(plist_dict_get_item, plistSource, "plist_dict_get_item");
    bindSymbol(plist_get_node_type, plistSource, "plist_get_node_type");
    bindSymbol(plist_get_uint_val, plistSource, "plist_get_uint_val");
    bindSymbol(plist_get_bool_val, plistSource, "plist_get_bool_val");
    bindSymbol(plist_get_real_val, plistSource, "plist_get_real_val");
    bindSymbol(plist_get_string_val, plistSource, "plist_get_string_val");
    bindSymbol(plist_free, plistSource, "plist_free");
    // These twelve functions are required. The relay functions, plist_mem_free and the node
    // constructors are optional and leave ok unchanged.
    ok = idevice_new && idevice_free && lockdownd_client_new_with_handshake && lockdownd_get_value &&
         lockdownd_client_free && plist_dict_get_item && plist_get_node_type && plist_get_uint_val &&
         plist_get_bool_val && plist_get_real_val && plist_get_string_val && plist_free;

    bindSymbol(diagnostics_relay_client_start_service, imd, "diagnostics_relay_client_start_service");
    bindSymbol(diagnostics_relay_query_ioregistry_entry, imd, "diagnostics_relay_query_ioregistry_entry");
    bindSymbol(diagnostics_relay_goodbye, imd, "diagnostics_relay_goodbye");
    bindSymbol(diagnostics_relay_client_free, imd, "diagnostics_relay_client_free");
    // The relay is used whole or not at all.
    if (!diagnostics_relay_query_ioregistry_entry || !diagnostics_relay_goodbye || !diagnostics_relay_client_free) {
        diagnostics_relay_client_start_service = nullptr;
    }

    bindSymbol(plist_mem_free, plistSource, "plist_mem_free");
    bindSymbol(plist_new_bool, plistSource, "plist_new_bool");
    bindSymbol(plist_new_uint, plistSource, "plist_new_uint");
    bindSymbol(plist_new_real, plistSource, "plist_new_real");
    bindSymbol(plist_new_string, plistSource, "plist_new_string");
    // Otherwise the default type codes in Library stay in use.
    if (ok && plist_new_bool && plist_new_uint && plist_new_real && plist_new_string) learnNodeTypes();
}

// The codes of the node types differ between libplist versions: ask this one.
void IosProbe::Library::learnNodeTypes() {
    auto typeOf = [this](void* node) -> int32_t {
        if (!node) return -1;  // matches no node
        const int32_t type = plist_get_node_type(node);
        // Each probe node is freed right after its type is read, so learning the types leaves
        // nothing allocated.
        plist_free(node);
        return type;
    };
    boolType = typeOf(plist_new_bool(1));
    uintType = typeOf(plist_new_uint(1));
    realType = typeOf(plist_new_real(1.0));
    stringType = typeOf(plist_new_string("x"));
}

// This always returns a Library, even one with ok false, so callers test ok rather than null.
std::unique_ptr<IosProbe::Library> IosProbe::loadLibrary(const LibraryNames& names) {
    auto library = std::make_unique<Library>();
    library->load(names);
    return library;
}

}  // namespace tavrel::devices
