#include "app/ModalWebView.h"
#include "core/container/Container.h"
#include "support/ContainerTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace pp::app {
namespace {

using Tables = std::map<std::string, std::set<std::string>>;

// The `tables` literal of the page-side bridge: object name → its function names.
Tables pageTables() {
    std::ifstream file(std::string(PP_SOURCE_DIR) + "/bundles/demo/objects.js");
    std::stringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
    const std::string opening = "var tables = {";
    const auto start = source.find(opening);
    const auto end = source.find("};", start);
    EXPECT_NE(start, std::string::npos) << "objects.js has no tables";
    EXPECT_NE(end, std::string::npos);
    if (start == std::string::npos || end == std::string::npos) return {};
    std::string literal = source.substr(start + opening.size() - 1, end - start - opening.size() + 2);
    // Object literal to JSON: quoted keys, no trailing comma.
    literal = std::regex_replace(literal, std::regex(R"(([A-Za-z_$][A-Za-z0-9_$]*)\s*:)"), "\"$1\":");
    literal = std::regex_replace(literal, std::regex(R"(,\s*\})"), "}");
    const auto json = nlohmann::json::parse(literal, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << literal;
    Tables tables;
    if (json.is_discarded()) return tables;
    for (const auto& [object, functions] : json.items()) {
        tables[object] = functions.get<std::set<std::string>>();
    }
    return tables;
}

// Every registered web object and function is reachable from the page, and the page offers
// nothing that is not registered: a call to an unregistered name is only ever rejected. The
// registry is the one a launched container holds, with the shell's modal web window.
TEST(WebObjectRegistry, PageTablesMatchTheRegistry) {
    test::TestHome home;
    test::TestDesktop desktop;
    desktop.modalWebView = [](const std::string& sessionCookieName) {
        ModalWebViewEnvironment environment;
        environment.sessionCookieName = sessionCookieName;
        return std::make_shared<WebviewWebObject>(environment);
    };
    ContainerConfiguration configuration;
    configuration.bundleRoot = home.copyOfDemoBundle();
    Container container(std::move(configuration), desktop);
    auto launched = container.launch();
    ASSERT_TRUE(launched) << launched.error().message;

    Tables registry;
    for (const auto& object : container.webObjects()) {
        ASSERT_TRUE(object);
        auto& names = registry[object->name()];
        EXPECT_TRUE(names.empty()) << "registered twice: " << object->name();
        for (const auto& entry : object->functions()) names.insert(entry.first);
    }
    EXPECT_EQ(pageTables(), registry);
}

}  // namespace
}  // namespace pp::app
