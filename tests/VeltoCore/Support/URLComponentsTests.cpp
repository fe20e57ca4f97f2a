/*
 * Pins how an address is split into parts and put together again. The first test feeds a table of
 * addresses to the parser and compares the optional parts, where an empty string and no value mean
 * different things. The second changes parts of a parsed address and checks the text formed from
 * them.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Support/URLComponents.h"

namespace velto {
namespace {

TEST(URLComponents, PresentButEmptyPartsArePresent) {
    struct Case {
        const char* text;
        std::optional<std::string> user, password, host, port, query, fragment;
    };
    const std::optional<std::string> none;
    // The delimiter alone decides presence: "a:@" gives user "a" and an empty password, while a
    // bare "@" gives an empty user and no password.
    const Case cases[] = {
        {"https://api.velto.dev/v1/", none, none, "api.velto.dev", none, none, none},
        {"https://api.velto.dev/?", none, none, "api.velto.dev", none, "", none},
        {"https://api.velto.dev/#", none, none, "api.velto.dev", none, none, ""},
        {"https://@api.velto.dev/", "", none, "api.velto.dev", none, none, none},
        {"https://a:@api.velto.dev/", "a", "", "api.velto.dev", none, none, none},
        {"https://api.velto.dev:/", none, none, "api.velto.dev", "", none, none},
        {"https://api.velto.dev:8443/x?a=b#c", none, none, "api.velto.dev", "8443", "a=b", "c"},
        {"mailto:someone", none, none, none, none, none, none},
    };
    for (const auto& c : cases) {
        auto parts = URLComponents::parse(c.text);
        ASSERT_TRUE(parts) << c.text;
        EXPECT_EQ(parts->user(), c.user) << c.text;
        EXPECT_EQ(parts->password(), c.password) << c.text;
        EXPECT_EQ(parts->host(), c.host) << c.text;
        EXPECT_EQ(parts->port(), c.port) << c.text;
        EXPECT_EQ(parts->query(), c.query) << c.text;
        EXPECT_EQ(parts->fragment(), c.fragment) << c.text;
    }
    // A space in the host and a trailing newline make the whole parse fail; neither is trimmed or
    // escaped.
    EXPECT_FALSE(URLComponents::parse("https://api velto.dev/"));
    EXPECT_FALSE(URLComponents::parse("https://api.velto.dev/\n"));
}

TEST(URLComponents, SchemeAndPathChangeAndTheAddressIsFormedAgain) {
    auto parts = URLComponents::parse("https://api.velto.dev:8443/api?x=1");
    ASSERT_TRUE(parts);
    parts->setScheme("wss");
    parts->setPath(parts->path() + "/v1/ws");
    EXPECT_EQ(parts->string(), "wss://api.velto.dev:8443/api/v1/ws?x=1");
    auto bare = URLComponents::parse("http://host.example");
    ASSERT_TRUE(bare);
    // The path has no leading slash, yet one must separate it from the host in the formed address.
    bare->setPath("v1/ws");
    EXPECT_EQ(bare->string(), "http://host.example/v1/ws");
}

}  // namespace
}  // namespace velto
