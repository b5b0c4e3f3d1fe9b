// The client reference must list exactly the methods the service answers, so that a
// method cannot be added, renamed or dropped without its entry in docs/api.md.
#include "service/Methods.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// The "### <method>" headings of the "## Methods" section, in document order; a
// name may be written in backticks. Headings inside fenced code do not count.
std::vector<std::string> documentedMethods(std::istream& document) {
    std::vector<std::string> names;
    bool inMethods = false;
    bool inFence = false;
    std::string line;
    while (std::getline(document, line)) {
        if (line.starts_with("```")) {
            inFence = !inFence;
            continue;
        }
        if (inFence) continue;
        if (line.starts_with("## ")) {
            inMethods = trimmed(line.substr(3)) == "Methods";
        } else if (inMethods && line.starts_with("### ")) {
            std::string name = trimmed(line.substr(4));
            if (name.size() >= 2 && name.front() == '`' && name.back() == '`') name = name.substr(1, name.size() - 2);
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> documentedMethods(const std::string& text) {
    std::istringstream in(text);
    return documentedMethods(in);
}

}  // namespace

TEST(ApiDocument, HeadingsCountOnlyInTheMethodsSection) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"## Methods\n### docks.list\n### `dock.events` \n", {"docks.list", "dock.events"}},
        // A method described only among the notifications has no entry.
        {"## Notifications\n### dock.added\n## Methods\n### service.info\n", {"service.info"}},
        {"## Methods\n### a.b\n## The dock object\n### Status object\n", {"a.b"}},
        {"## Methods\n#### Errors\n## Methods of old\n### x.y\n", {}},
        {"## Methods\n```\n### not.a.heading\n```\n### real.one\n", {"real.one"}},
        {"### before.any.section\n## Methods\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(documentedMethods(c.text), c.expected) << c.text;
}

TEST(ApiDocument, ListsEveryMethodOfTheTableOnce) {
    std::ifstream document(TAVREL_API_DOC);
    ASSERT_TRUE(document) << "cannot read " << TAVREL_API_DOC;
    const std::vector<std::string> listed = documentedMethods(document);

    std::set<std::string> documented;
    for (const auto& name : listed) EXPECT_TRUE(documented.insert(name).second) << name << " is listed twice";

    std::set<std::string> answered;
    for (const auto& [name, handler] : tavrel::methodTable()) answered.insert(name);
    ASSERT_FALSE(answered.empty());

    for (const auto& name : answered)
        EXPECT_TRUE(documented.contains(name)) << name << " is answered but has no entry under Methods in docs/api.md";
    for (const auto& name : documented)
        EXPECT_TRUE(answered.contains(name)) << name << " is documented but not in the method table";
}
