// A fake libplist for the iOS probe tests: the functions the probe binds plus the
// few the fake libimobiledevice builds its answers with. Every node and every text
// handed out is tracked, so a leak, a double free or a free of an item inside a
// dictionary shows in the counters instead of corrupting memory.
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FakeIos.h"

namespace {

struct Node {
    plist_type type = PLIST_NONE;
    bool boolean = false;
    uint64_t integer = 0;
    double real = 0;
    std::string text;
    std::vector<std::pair<std::string, Node*>> items;
    Node* parent = nullptr;
};

FakePlistCounters counters{};
std::set<Node*> live;
std::set<char*> givenTexts;

// Codes other than the usual 0 to 3 for the scalar types, so that a reader that
// assumes them instead of asking finds nothing.
constexpr plist_type kBool = PLIST_DATE;
constexpr plist_type kUint = PLIST_DATA;
constexpr plist_type kReal = PLIST_KEY;
constexpr plist_type kString = PLIST_UID;

Node* make(plist_type type) {
    Node* node = new Node;
    node->type = type;
    live.insert(node);
    ++counters.nodesMade;
    return node;
}

Node* live_node(plist_t plist) {
    auto* node = static_cast<Node*>(plist);
    return live.count(node) ? node : nullptr;
}

void destroy(Node* node) {
    for (auto& item : node->items) destroy(item.second);
    live.erase(node);
    ++counters.nodesFreed;
    delete node;
}

Node* copy(const Node* from) {
    Node* to = make(from->type);
    to->boolean = from->boolean;
    to->integer = from->integer;
    to->real = from->real;
    to->text = from->text;
    for (const auto& [key, item] : from->items) {
        Node* child = copy(item);
        child->parent = to;
        to->items.emplace_back(key, child);
    }
    return to;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const FakePlistCounters* fake_plist_counters() { return &counters; }

plist_t plist_new_dict(void) { return make(PLIST_DICT); }

plist_t plist_new_bool(uint8_t val) {
    Node* node = make(kBool);
    node->boolean = val != 0;
    return node;
}

plist_t plist_new_uint(uint64_t val) {
    Node* node = make(kUint);
    node->integer = val;
    return node;
}

plist_t plist_new_real(double val) {
    Node* node = make(kReal);
    node->real = val;
    return node;
}

plist_t plist_new_string(const char* val) {
    Node* node = make(kString);
    node->text = val ? val : "";
    return node;
}

plist_t plist_copy(plist_t node) {
    Node* from = live_node(node);
    return from ? copy(from) : nullptr;
}

// Takes ownership of item, replacing an item of the same key.
void plist_dict_set_item(plist_t node, const char* key, plist_t item) {
    Node* dict = live_node(node);
    Node* child = live_node(item);
    if (!dict || dict->type != PLIST_DICT || !child || child->parent) return;
    child->parent = dict;
    for (auto& entry : dict->items) {
        if (entry.first == key) {
            destroy(entry.second);
            entry.second = child;
            return;
        }
    }
    dict->items.emplace_back(key, child);
}

plist_t plist_dict_get_item(plist_t node, const char* key) {
    Node* dict = live_node(node);
    if (!dict || dict->type != PLIST_DICT || !key) return nullptr;
    for (auto& entry : dict->items) {
        if (entry.first == key) return entry.second;
    }
    return nullptr;
}

plist_type plist_get_node_type(plist_t node) {
    Node* n = live_node(node);
    return n ? n->type : PLIST_NONE;
}

void plist_get_uint_val(plist_t node, uint64_t* val) {
    Node* n = live_node(node);
    if (n && n->type == kUint && val) *val = n->integer;
}

void plist_get_bool_val(plist_t node, uint8_t* val) {
    Node* n = live_node(node);
    if (n && n->type == kBool && val) *val = n->boolean ? 1 : 0;
}

#ifndef FAKE_PLIST_NO_REAL
void plist_get_real_val(plist_t node, double* val) {
    Node* n = live_node(node);
    if (n && n->type == kReal && val) *val = n->real;
}
#endif

void plist_get_string_val(plist_t node, char** val) {
    Node* n = live_node(node);
    if (!val) return;
    *val = nullptr;
    if (!n || n->type != kString) return;
    *val = strdup(n->text.c_str());
    givenTexts.insert(*val);
    ++counters.stringsGiven;
}

void plist_free(plist_t plist) {
    Node* node = live_node(plist);
    if (!node || node->parent) {
        ++counters.badFrees;
        return;
    }
    destroy(node);
}

#ifndef FAKE_PLIST_NO_MEM_FREE
__attribute__((visibility("default"))) void plist_mem_free(void* ptr) {
    auto* text = static_cast<char*>(ptr);
    if (!givenTexts.erase(text)) {
        ++counters.badStringFrees;
        return;
    }
    ++counters.stringsFreed;
    std::free(text);
}
#endif

}  // extern "C"
