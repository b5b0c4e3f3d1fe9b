#pragma once

// Counters of the fake libimobiledevice and libplist, read by the tests through
// dlsym: "fake_plist_counters" in the fake libplist, "fake_ios_counters" in the
// fake libimobiledevice. Every count only grows.
extern "C" {

struct FakePlistCounters {
    long nodesMade;       // root nodes and items, each counted once
    long nodesFreed;      // nodes released by plist_free, with their items
    long badFrees;        // plist_free of something not a live root node
    long stringsGiven;    // texts handed out by plist_get_string_val
    long stringsFreed;    // texts given back through plist_mem_free
    long badStringFrees;  // plist_mem_free of something never handed out
};

struct FakeIosCounters {
    long devicesMade;
    long devicesFreed;
    long clientsMade;  // lockdown clients
    long clientsFreed;
    long relaysMade;  // diagnostics relay clients
    long relaysFreed;
    long goodbyes;
    long badFrees;  // a device or client freed twice or never made
    char lastUdid[80];
    char lastLabel[80];
};

using FakePlistCountersFunction = const FakePlistCounters* (*)();
using FakeIosCountersFunction = const FakeIosCounters* (*)();
}
