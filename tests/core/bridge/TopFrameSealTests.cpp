/*
 * Checks TopFrameSeal, which puts a secret of its own into an injected script. It opens a posted
 * message only when the message begins with exactly that secret, and returns the text after it.
 */
#include "core/bridge/TopFrameSeal.h"

#include <gtest/gtest.h>

#include <string>

namespace pp {
namespace {

// The secret as the injected script holds it: the one quoted text of the script that is not part
// of its fixed source.
std::string secretOf(const TopFrameSeal& seal) {
    const std::string script = seal.script();
    const std::string marker = "var secret = \"";
    // The secret is the text between the marker and the next quote.
    const auto start = script.find(marker) + marker.size();
    return script.substr(start, script.find('"', start) - start);
}

TEST(TopFrameSeal, OnlyMessagesBehindTheRunsSecretAreOpened) {
    const TopFrameSeal seal;
    const std::string secret = secretOf(seal);
    ASSERT_GE(secret.size(), 32U);
    const std::string message = R"({"name":"general.log","parameters":"\"hi\""})";

    EXPECT_EQ(seal.open(secret + message), message);
    // A bare secret opens to an empty message, which is distinct from a refusal.
    EXPECT_EQ(seal.open(secret), "");

    std::string altered = secret;
    // Changing only the last character shows the whole secret is compared, not a prefix of it.
    altered.back() = altered.back() == '0' ? '1' : '0';
    const struct {
        const char* label;
        std::string posted;
    } refused[] = {
        {"bare message, as another frame posts it", message},
        {"empty", ""},
        {"secret cut short", secret.substr(0, secret.size() - 1)},
        {"one character of the secret changed", altered + message},
        {"secret behind other text", "x" + secret + message},
    };
    for (const auto& item : refused) EXPECT_FALSE(seal.open(item.posted)) << item.label;
}

TEST(TopFrameSeal, EveryRunHasItsOwnSecret) {
    const TopFrameSeal first;
    const TopFrameSeal second;
    EXPECT_NE(secretOf(first), secretOf(second));
    EXPECT_FALSE(second.open(secretOf(first) + "{}"));
}

}  // namespace
}  // namespace pp
