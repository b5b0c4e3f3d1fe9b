// A stand-in for libmtp.so.9: the functions the Android probe binds, with phones
// chosen by bus number (FakeMtp.h). Built against the real library's header, so
// the records are laid out exactly as the real library lays them out.
#include "FakeMtp.h"

#include <libmtp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

// Returned as-is by LIBMTP_Get_Supported_Devices_List, so callers get a pointer into this static
// array rather than a copy. The first record uses the Pixel ids and name that FakeMtp.h declares,
// so a probe matching those ids finds it here.
LIBMTP_device_entry_t supported[] = {
    {const_cast<char*>("Google"), fakemtp::kPixelVendor, const_cast<char*>(fakemtp::kPixelProductName),
     fakemtp::kPixelProduct, 0},
    {const_cast<char*>("Samsung"), 0x04e8, const_cast<char*>("Galaxy (MTP)"), 0x6860, 0},
};

// The raw record a device was opened with rides along in its params.
const LIBMTP_raw_device_t& rawOf(LIBMTP_mtpdevice_t* device) {
    // Valid only for devices made by LIBMTP_Open_Raw_Device_Uncached, which stores a heap copy of
    // the raw record in params; LIBMTP_Release_Device deletes it.
    return *static_cast<const LIBMTP_raw_device_t*>(device->params);
}

// The bus number alone picks the behaviour; for example, bus 11 is kHostile.
int busOf(LIBMTP_mtpdevice_t* device) { return static_cast<int>(rawOf(device).bus_location); }

void chatter(LIBMTP_mtpdevice_t* device) {
    // Only kChatty prints. The same text goes out twice: printf leaves it in stdio's buffer until
    // a flush, while write puts it on descriptor 1 at once, without a newline.
    if (busOf(device) != fakemtp::kChatty) return;
    // Both through stdio's buffer and straight to the descriptor.
    std::printf("%s\n", fakemtp::kChatter);
    ssize_t written = write(1, fakemtp::kChatter, std::strlen(fakemtp::kChatter));
    (void)written;
}

// False for kSilent and kStorageOnly, so the identity and battery calls give null or -1 for them.
bool answers(LIBMTP_mtpdevice_t* device) {
    const int bus = busOf(device);
    return bus != fakemtp::kSilent && bus != fakemtp::kStorageOnly;
}

char* copy(const char* text) { return text ? strdup(text) : nullptr; }

char* copy(const std::string& text) { return strdup(text.c_str()); }

// Builds first followed by times copies of piece; repeated("x", 3, "A") gives "Axxx".
std::string repeated(const char* piece, int times, const char* first = "") {
    std::string text = first;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Set when a kHangsOnUnload phone was opened: unloading the library then never ends.
bool hangOnUnload = false;

// Runs when the library is unloaded or the process exits. While the flag is set it sleeps in pause
// forever, so that unload never returns.
__attribute__((destructor)) void unload() {
    while (hangOnUnload) pause();
}

// Joins the entry names of /proc/self/fd with spaces, skipping "." and ".." and the descriptor the
// directory listing itself holds; gives "?" if the directory cannot be opened.
std::string openDescriptors() {
    std::string list;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return "?";
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
        list += (list.empty() ? "" : " ") + std::string(entry->d_name);
    }
    closedir(dir);
    return list;
}

// Empties the list from its head. Get_Storage calls this first, so calling it repeatedly replaces
// the list instead of growing it.
void freeStorage(LIBMTP_mtpdevice_t* device) {
    while (LIBMTP_devicestorage_t* entry = device->storage) {
        device->storage = entry->next;
        std::free(entry);
    }
}

// Prepends, so the list ends up in reverse call order: the last entry added is the head.
void addStorage(LIBMTP_mtpdevice_t* device, uint64_t capacity, uint64_t free) {
    auto* entry = static_cast<LIBMTP_devicestorage_t*>(std::calloc(1, sizeof(LIBMTP_devicestorage_t)));
    entry->MaxCapacity = capacity;
    entry->FreeSpaceInBytes = free;
    entry->next = device->storage;
    if (device->storage) device->storage->prev = entry;
    device->storage = entry;
}

}  // namespace

extern "C" {

void LIBMTP_Init(void) { std::printf("%s\n", fakemtp::kChatter); }

int LIBMTP_Get_Supported_Devices_List(LIBMTP_device_entry_t** const devices, int* const count) {
    *devices = supported;
    *count = static_cast<int>(sizeof supported / sizeof supported[0]);
    return 0;
}

// kRefuses yields null, kHangs never returns, kCrashes aborts, and kHangsOnUnload arms the unload
// hang but otherwise opens like any other bus.
LIBMTP_mtpdevice_t* LIBMTP_Open_Raw_Device_Uncached(LIBMTP_raw_device_t* raw) {
    switch (static_cast<int>(raw->bus_location)) {
    case fakemtp::kRefuses: return nullptr;
    case fakemtp::kHangs:
        for (;;) pause();
    case fakemtp::kCrashes: std::abort();
    case fakemtp::kHangsOnUnload: hangOnUnload = true; break;
    default: break;
    }
    auto* device = static_cast<LIBMTP_mtpdevice_t*>(std::calloc(1, sizeof(LIBMTP_mtpdevice_t)));
    device->params = new LIBMTP_raw_device_t(*raw);
    chatter(device);
    return device;
}

void LIBMTP_Release_Device(LIBMTP_mtpdevice_t* device) {
    chatter(device);
    freeStorage(device);
    delete static_cast<LIBMTP_raw_device_t*>(device->params);
    std::free(device);
}

// kSilent fails with an empty list, and kStorageOnly gets one entry. Every other bus gets five
// entries, of which 64 GB and 8 GB give kPhoneCapacity's 72 GB and 20 GB plus 2 GB give the 22 GB
// free.
int LIBMTP_Get_Storage(LIBMTP_mtpdevice_t* device, int const) {
    chatter(device);
    freeStorage(device);
    if (busOf(device) == fakemtp::kSilent) return -1;
    if (busOf(device) == fakemtp::kStorageOnly) {
        addStorage(device, fakemtp::kStorageOnlyCapacity, fakemtp::kStorageOnlyAvailable);
        return 0;
    }
    addStorage(device, 64'000'000'000ULL, 20'000'000'000ULL);
    addStorage(device, 0, 0);
    addStorage(device, 200'000'000'000'000ULL, 1'000'000'000ULL);
    addStorage(device, 1000, 2000);
    addStorage(device, 8'000'000'000ULL, 2'000'000'000ULL);
    return 0;
}

// kHostile reports 255 of a maximum of 1; the others report 50 of 200, which is
// kPhoneBatteryPercent's 25.
int LIBMTP_Get_Batterylevel(LIBMTP_mtpdevice_t* device, uint8_t* const maximum, uint8_t* const current) {
    chatter(device);
    if (!answers(device)) return -1;
    if (busOf(device) == fakemtp::kHostile) {
        *maximum = 1;
        *current = 255;
        return 0;
    }
    *maximum = 200;
    *current = 50;
    return 0;
}

char* LIBMTP_Get_Friendlyname(LIBMTP_mtpdevice_t* device) {
    chatter(device);
    if (!answers(device)) return nullptr;
    if (busOf(device) == fakemtp::kOddName) return copy("Ana\xff\xfe phone");
    if (busOf(device) == fakemtp::kDescriptors) return copy(openDescriptors().c_str());
    if (busOf(device) == fakemtp::kHostile) return copy(repeated("\xC3\xA9", fakemtp::kHostileAccents, "A"));
    return copy(fakemtp::kPhoneName);
}

char* LIBMTP_Get_Modelname(LIBMTP_mtpdevice_t* device) {
    chatter(device);
    // Checked before answers(), so kHostile gets 3,000,000 control bytes; the others get the
    // product name from the raw record they were opened with.
    if (busOf(device) == fakemtp::kHostile) return copy(std::string(3'000'000, '\x01'));
    return answers(device) ? copy(rawOf(device).device_entry.product) : nullptr;
}

// Unlike the other getters, this one never chatters.
char* LIBMTP_Get_Manufacturername(LIBMTP_mtpdevice_t* device) {
    return answers(device) ? copy(rawOf(device).device_entry.vendor) : nullptr;
}

char* LIBMTP_Get_Serialnumber(LIBMTP_mtpdevice_t* device) {
    chatter(device);
    if (!answers(device)) return nullptr;
    if (busOf(device) == fakemtp::kHostile) return copy(repeated("\xE2\x82\xAC", 300));
    // The prefix followed by devnum, so devnum 7 gives "R58M-7".
    return copy((fakemtp::kPhoneSerialPrefix + std::to_string(rawOf(device).devnum)).c_str());
}

char* LIBMTP_Get_Deviceversion(LIBMTP_mtpdevice_t* device) {
    chatter(device);
    return answers(device) ? copy(fakemtp::kPhoneVersion) : nullptr;
}

}  // extern "C"
