// A fake libimobiledevice for the iOS probe tests. The UDID asked for chooses the
// device and how it behaves:
//   "00008110-000A1B2C3D4E5F60"  a phone that answers everything
//   "PHONE-VARIANT"              a phone with other value kinds and missing parts
//   "LOCKED"                     handshake code -17
//   "UNTRUSTED"                  handshake code -19
//   "HANDSHAKE<code>"            handshake returns <code>; "HANDSHAKE0" gives no client
//   "NODEVICE0"                  idevice_new succeeds without a device
//   "SILENT"                     every query fails
//   "EMPTYBATTERY"               only the battery domain answers, with nothing in it
//   "NODIAG"                     the phone, but the diagnostics relay cannot start
//   "REGISTRYONLY"               only the battery registry entry answers
//   "NOIOREG"                    the registry answer lacks "IORegistry"
//   "HOSTILE"                    texts of megabytes and numbers beyond their fields
//   "HANGS"                      never comes back from idevice_new
//   "CRASHES"                    writes through a bad pointer in idevice_new (SIGSEGV)
// Any other UDID is not connected. Build flags remove functions: FAKE_NO_GOODBYE
// (the diagnostics group is incomplete), FAKE_NO_CLIENT_FREE (a required one).
#include <libimobiledevice/diagnostics_relay.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <unistd.h>

#include "FakeIos.h"

extern "C" {
// Also in the fake libplist; not declared by every version of the header.
plist_t plist_copy(plist_t node);
}

// Each handle carries only the UDID it was made for, so every later call chooses its behaviour
// from that text.
struct idevice_private {
    std::string udid;
};
struct lockdownd_client_private {
    std::string udid;
};
struct diagnostics_relay_client_private {
    std::string udid;
};

namespace {

// Zero-initialised totals that fake_ios_counters() exposes: handles made and freed, frees of
// unknown handles, goodbyes, and the last UDID and label seen.
FakeIosCounters counters{};
// Holds every handle handed out and not yet freed, of all three kinds. A call given a pointer that
// is not in here is refused with its invalid-argument code. Freeing removes the pointer, so a
// second free of the same handle counts as bad.
std::set<void*> live;

const char* const kPhone = "00008110-000A1B2C3D4E5F60";

// Copies text into a fixed field with snprintf, which truncates and always terminates. A null text
// is recorded as "(null)".
void remember(char* field, const char* text) {
    std::snprintf(field, sizeof counters.lastUdid, "%s", text ? text : "(null)");
}

// A handle that is not in live (null, never made or already freed) returns false and counts a bad
// free, and the caller then skips delete. Otherwise the given freed counter goes up.
bool release(void* handle, long& freed) {
    if (!live.erase(handle)) {
        ++counters.badFrees;
        return false;
    }
    ++freed;
    return true;
}

void set(plist_t dict, const char* key, plist_t item) { plist_dict_set_item(dict, key, item); }

plist_t uintNode(uint64_t value) { return plist_new_uint(value); }
// Conversion to uint64_t is modular, so a negative value is stored as its unsigned bit pattern:
// -500 becomes 2^64 - 500 and -4 becomes 2^64 - 4.
plist_t signedNode(int64_t value) { return plist_new_uint(static_cast<uint64_t>(value)); }

// Gives whole seconds of wall time; the offsets the callers add supply the fractional part.
double now() { return static_cast<double>(std::time(nullptr)); }

// Answers a lockdown query that names no domain. The phone UDIDs get the full set, HOSTILE an
// oversized and malformed set, and PHONE-VARIANT a sparse set with wrong value kinds. Every other
// UDID gets null, which lockdownd_get_value turns into a refusal.
plist_t defaultDomain(const std::string& udid) {
    plist_t d = plist_new_dict();
    if (udid == kPhone || udid == "NODIAG" || udid == "NOIOREG") {
        set(d, "DeviceName", plist_new_string("Anna's iPhone"));
        set(d, "ProductType", plist_new_string("iPhone14,5"));
        set(d, "ModelNumber", plist_new_string("MLPF3"));
        set(d, "ProductName", plist_new_string("iPhone OS"));
        set(d, "ProductVersion", plist_new_string("17.4.1"));
        set(d, "BuildVersion", plist_new_string("21E236"));
        set(d, "SerialNumber", plist_new_string("F2LXK0AAAAAA"));
        set(d, "ActivationState", plist_new_string("Activated"));
        set(d, "PasswordProtected", uintNode(0));
        set(d, "TimeZone", plist_new_string("Europe/Berlin"));
        set(d, "TimeIntervalSince1970", plist_new_real(now() + 10.9));
        set(d, "InternationalMobileEquipmentIdentity", plist_new_string("356789012345678"));
        set(d, "WiFiAddress", plist_new_string("aa:bb:cc:dd:ee:ff"));
        set(d, "BluetoothAddress", uintNode(7));  // not a text: ignored
    } else if (udid == "HOSTILE") {
        // Builds "A" followed by two million copies of a two-byte sequence, which comes to about
        // four megabytes.
        std::string name = "A";
        for (int i = 0; i < 2'000'000; ++i) name += "\xC3\xA9";  // é
        set(d, "DeviceName", plist_new_string(name.c_str()));
        set(d, "ProductType", plist_new_string(std::string(3'000'000, '\x01').c_str()));
        set(d, "ModelNumber", plist_new_string(std::string(257, 'm').c_str()));
        set(d, "SerialNumber", plist_new_string(std::string(256, 'S').c_str()));
        // Builds one hundred copies of a three-byte sequence, 300 bytes in all.
        std::string zone;
        for (int i = 0; i < 100; ++i) zone += "\xE2\x82\xAC";  // €
        set(d, "TimeZone", plist_new_string(zone.c_str()));
    } else if (udid == "PHONE-VARIANT") {
        set(d, "DeviceName", plist_new_string("Pad"));
        set(d, "ProductType", plist_new_bool(1));  // not a text: ignored
        set(d, "PasswordProtected", plist_new_string("yes"));
        set(d, "TimeIntervalSince1970", plist_new_real(now() - 10.9));
        set(d, "EthernetAddress", plist_new_string(""));
    } else {
        // The empty dict is freed so that nothing is left behind when the UDID has no default
        // domain.
        plist_free(d);
        return nullptr;
    }
    return d;
}

// For HOSTILE, any domain name yields a dict; only disk usage and battery are filled, with values
// at or past their type limits. For other UDIDs, an unknown domain, or one the device lacks,
// returns null, which becomes GET_PROHIBITED.
plist_t domain(const std::string& udid, const std::string& name) {
    const bool phone = udid == kPhone || udid == "NODIAG" || udid == "NOIOREG";
    if (udid == "HOSTILE") {
        plist_t d = plist_new_dict();
        if (name == "com.apple.disk_usage") {
            set(d, "TotalDiskCapacity", uintNode(UINT64_MAX));
            set(d, "TotalDataAvailable", uintNode(1ULL << 63));
        } else if (name == "com.apple.mobile.battery") {
            set(d, "BatteryCurrentCapacity", uintNode(0xFFFFFFFFULL));
        }
        return d;
    }
    if (name == "com.apple.disk_usage") {
        // PHONE-VARIANT answers disk usage without a total capacity and reports only the available
        // bytes.
        if (!phone && udid != "PHONE-VARIANT") return nullptr;
        plist_t d = plist_new_dict();
        if (phone) set(d, "TotalDiskCapacity", uintNode(128000000000ULL));
        set(d, "TotalDataAvailable", uintNode(31500000000ULL));
        return d;
    }
    if (name == "com.apple.mobile.restriction") {
        if (!phone) return nullptr;
        plist_t d = plist_new_dict();
        set(d, "ProhibitAppInstall", plist_new_bool(0));
        set(d, "ProhibitAppDelete", uintNode(1));
        return d;
    }
    if (name == "com.apple.mobile.battery") {
        // EMPTYBATTERY answers the battery domain with an empty dict, so the query succeeds but
        // holds no keys; its other domains are null.
        if (udid == "EMPTYBATTERY") return plist_new_dict();
        if (!phone) return nullptr;
        plist_t d = plist_new_dict();
        set(d, "BatteryCurrentCapacity", uintNode((1ULL << 32) + 80));  // low 32 bits: 80
        set(d, "BatteryIsCharging", plist_new_bool(1));
        set(d, "FullyCharged", plist_new_bool(0));
        set(d, "ExternalConnected", plist_new_bool(1));
        return d;
    }
    return nullptr;
}

// Answers the AppleSmartBattery entry, with the values in a dict under "IORegistry" inside the
// returned one. Several phone values disagree with the battery domain: capacity is 77 against 80,
// and the entry says not charging and full. UDIDs that are not listed get an empty inner dict.
plist_t registry(const std::string& udid) {
    plist_t r = plist_new_dict();
    if (udid == kPhone) {
        set(r, "CurrentCapacity", uintNode(77));  // the battery domain already gave 80
        set(r, "CycleCount", uintNode(412));
        set(r, "AbsoluteCapacity", uintNode(2950));
        set(r, "DesignCapacity", uintNode(3000));
        set(r, "BatteryCellDisconnectCount", uintNode(1));
        set(r, "NominalChargeCapacity", uintNode(2700));
        set(r, "Temperature", uintNode(3050));
        set(r, "Voltage", uintNode(4123));
        set(r, "InstantAmperage", signedNode(-500));
        set(r, "Amperage", uintNode(999));
        plist_t adapter = plist_new_dict();
        set(adapter, "Watts", uintNode(20));
        set(r, "AdapterDetails", adapter);
        plist_t charger = plist_new_dict();
        set(charger, "ChargingCurrent", uintNode(2100));
        set(charger, "ChargingVoltage", uintNode(9000));
        set(charger, "NotChargingReason", uintNode(0));
        set(charger, "SlowChargingReason", signedNode(-4));
        set(charger, "TimeChargingThermallyLimited", plist_new_real(125.7));
        set(r, "ChargerData", charger);
        plist_t data = plist_new_dict();
        set(data, "DateOfFirstUse", uintNode(86400));
        set(r, "BatteryData", data);
        set(r, "IsCharging", plist_new_bool(0));    // the battery domain said charging
        set(r, "FullyCharged", plist_new_bool(1));  // and not full
        set(r, "TimeRemaining", uintNode(1439));
    } else if (udid == "PHONE-VARIANT") {
        set(r, "CurrentCapacity", uintNode(55));
        set(r, "MaxCapacity", plist_new_real(87.5));
        set(r, "NominalChargeCapacity", uintNode(2700));
        set(r, "DesignCapacity", uintNode(0));
        set(r, "Temperature", plist_new_real(-512.0));
        set(r, "Amperage", uintNode(1200));
        plist_t charger = plist_new_dict();
        set(charger, "NotChargingReason", plist_new_real(NAN));
        set(charger, "SlowChargingReason", plist_new_real(1e300));
        set(charger, "TimeChargingThermallyLimited", plist_new_real(-3.9));
        set(r, "ChargerData", charger);
        plist_t data = plist_new_dict();
        set(data, "DateOfFirstUse", uintNode(0));
        set(r, "BatteryData", data);
        set(r, "IsCharging", uintNode(1));
        set(r, "TimeRemaining", uintNode(1440));
    } else if (udid == "HOSTILE") {
        set(r, "CurrentCapacity", uintNode(101));
        set(r, "CycleCount", uintNode(0xFFFFFFFFULL));
        set(r, "BatteryCellDisconnectCount", uintNode(0x80000000ULL));
    } else if (udid == "REGISTRYONLY") {
        set(r, "CurrentCapacity", uintNode(55));
        set(r, "DesignCapacity", uintNode(0));
        set(r, "NominalChargeCapacity", uintNode(2700));
        set(r, "TimeRemaining", uintNode(0));
    }
    // NOIOREG still gets a successful but empty outer dict. Its inner dict is freed because
    // nothing holds it.
    plist_t result = plist_new_dict();
    if (udid == "NOIOREG") {
        plist_free(r);
    } else {
        set(result, "IORegistry", r);
    }
    return result;
}

}  // namespace

extern "C" {

// Exported with default visibility, so it can be found outside the shared object even when other
// symbols are hidden. It returns the live counters, not a copy.
__attribute__((visibility("default"))) const FakeIosCounters* fake_ios_counters() { return &counters; }

// The UDID is recorded first, even when it is null. NODEVICE0 succeeds with *device left null,
// HANGS blocks forever in pause(), and CRASHES writes through a null pointer. An unknown or null
// UDID gives NO_DEVICE.
idevice_error_t idevice_new(idevice_t* device, const char* udid) {
    remember(counters.lastUdid, udid);
    *device = nullptr;
    const std::string id = udid ? udid : "";
    if (id == "NODEVICE0") return IDEVICE_E_SUCCESS;
    if (id == "HANGS")
        for (;;) pause();
    if (id == "CRASHES") {
        // A bad pointer the compiler cannot see through.
        volatile int* volatile bad = nullptr;
        *bad = 1;
    }
    // HANDSHAKE is matched as a prefix (rfind at 0), so any suffix after it is accepted here.
    const bool known = id == kPhone || id == "PHONE-VARIANT" || id == "LOCKED" || id == "UNTRUSTED" ||
                       id.rfind("HANDSHAKE", 0) == 0 || id == "SILENT" || id == "EMPTYBATTERY" || id == "NODIAG" ||
                       id == "REGISTRYONLY" || id == "NOIOREG" || id == "HOSTILE";
    if (!known) return IDEVICE_E_NO_DEVICE;
    *device = new idevice_private{id};
    live.insert(*device);
    ++counters.devicesMade;
    return IDEVICE_E_SUCCESS;
}

// Only handles that came from idevice_new and are not yet freed are deleted. Any other pointer
// returns INVALID_ARG and bumps badFrees.
idevice_error_t idevice_free(idevice_t device) {
    if (!release(device, counters.devicesFreed)) return IDEVICE_E_INVALID_ARG;
    delete device;
    return IDEVICE_E_SUCCESS;
}

// LOCKED and UNTRUSTED map to their lockdown codes. HANDSHAKE<n> returns atoi of the suffix, so
// "HANDSHAKE0" or a non-numeric suffix returns 0 (success) with *client still null. Every other
// live device gets a client.
lockdownd_error_t lockdownd_client_new_with_handshake(idevice_t device, lockdownd_client_t* client, const char* label) {
    remember(counters.lastLabel, label);
    *client = nullptr;
    if (!live.count(device)) return LOCKDOWN_E_INVALID_ARG;
    const std::string& id = device->udid;
    if (id == "LOCKED") return LOCKDOWN_E_PASSWORD_PROTECTED;
    if (id == "UNTRUSTED") return LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING;
    if (id.rfind("HANDSHAKE", 0) == 0) {
        return static_cast<lockdownd_error_t>(std::atoi(id.c_str() + std::strlen("HANDSHAKE")));
    }
    *client = new lockdownd_client_private{id};
    live.insert(*client);
    ++counters.clientsMade;
    return LOCKDOWN_E_SUCCESS;
}

// Only whole-domain reads are supported, so a non-null key is refused as INVALID_ARG. A null
// domain name reads the default domain. A null result from the builders becomes GET_PROHIBITED.
lockdownd_error_t lockdownd_get_value(lockdownd_client_t client, const char* domainName, const char* key,
                                      plist_t* value) {
    *value = nullptr;
    if (!live.count(client) || key) return LOCKDOWN_E_INVALID_ARG;
    *value = domainName ? domain(client->udid, domainName) : defaultDomain(client->udid);
    return *value ? LOCKDOWN_E_SUCCESS : LOCKDOWN_E_GET_PROHIBITED;
}

#ifndef FAKE_NO_CLIENT_FREE
// Works like idevice_free: an unknown handle is refused and counted, not deleted.
lockdownd_error_t lockdownd_client_free(lockdownd_client_t client) {
    if (!release(client, counters.clientsFreed)) return LOCKDOWN_E_INVALID_ARG;
    delete client;
    return LOCKDOWN_E_SUCCESS;
}
#endif

// NODIAG, SILENT and EMPTYBATTERY get a mux error and no client. Every other live device can start
// the relay, including LOCKED, UNTRUSTED and the HANDSHAKE ones.
diagnostics_relay_error_t diagnostics_relay_client_start_service(idevice_t device, diagnostics_relay_client_t* client,
                                                                 const char* label) {
    remember(counters.lastLabel, label);
    *client = nullptr;
    if (!live.count(device)) return DIAGNOSTICS_RELAY_E_INVALID_ARG;
    const std::string& id = device->udid;
    if (id == "NODIAG" || id == "SILENT" || id == "EMPTYBATTERY") return DIAGNOSTICS_RELAY_E_MUX_ERROR;
    *client = new diagnostics_relay_client_private{id};
    live.insert(*client);
    ++counters.relaysMade;
    return DIAGNOSTICS_RELAY_E_SUCCESS;
}

diagnostics_relay_error_t diagnostics_relay_query_ioregistry_entry(diagnostics_relay_client_t client,
                                                                   const char* entry_name, const char* entry_class,
                                                                   plist_t* result) {
    *result = nullptr;
    // Only the AppleSmartBattery entry, asked for by name with no class, is answered. Anything
    // else returns INVALID_ARG with a null result.
    if (!live.count(client) || !entry_name || std::strcmp(entry_name, "AppleSmartBattery") != 0 || entry_class) {
        return DIAGNOSTICS_RELAY_E_INVALID_ARG;
    }
    *result = registry(client->udid);
    return DIAGNOSTICS_RELAY_E_SUCCESS;
}

#ifndef FAKE_NO_GOODBYE
// Counts the goodbye but leaves the handle in live, so it still has to be released with
// diagnostics_relay_client_free.
diagnostics_relay_error_t diagnostics_relay_goodbye(diagnostics_relay_client_t client) {
    if (!live.count(client)) return DIAGNOSTICS_RELAY_E_INVALID_ARG;
    ++counters.goodbyes;
    return DIAGNOSTICS_RELAY_E_SUCCESS;
}
#endif

diagnostics_relay_error_t diagnostics_relay_client_free(diagnostics_relay_client_t client) {
    if (!release(client, counters.relaysFreed)) return DIAGNOSTICS_RELAY_E_INVALID_ARG;
    delete client;
    return DIAGNOSTICS_RELAY_E_SUCCESS;
}

}  // extern "C"
