#include <gtest/gtest.h>

#include "VeltoCore/Cloud/CloudEndpoint.h"

namespace velto {
namespace {

TEST(CloudEndpoint, AcceptsOnlyPublicHTTPSAddresses) {
    const std::string label63(63, 'a');
    const std::string host254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(59, 'd') + ".io";  // 254 characters
    ASSERT_EQ(host254.size(), 254u);
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"https://api.velto.dev/", true},
        {"https://api.velto.dev", true},
        {"https://api.velto.dev/v1/base/", true},
        {"HTTPS://API.Velto.DEV/", true},
        {"https://api.velto.dev:443/", true},
        {"https://api.velto.dev:65535/", true},
        {"https://api.velto.dev:0/", false},
        {"https://api.velto.dev:65536/", false},
        {"https://api.velto.dev:/", false},
        // White space and unexpanded settings.
        {"https://api.velto.dev/ ", false},
        {"\thttps://api.velto.dev/", false},
        {"https://api.velto.dev/\n", false},
        {"https://api.velto.dev/\u00a0", false},
        {"https://$(VELTO_API_HOST)/", false},
        {"", false},
        // Scheme, user, password, query, fragment (empty ones too).
        {"http://api.velto.dev/", false},
        {"wss://api.velto.dev/", false},
        {"api.velto.dev/", false},
        {"https://user@api.velto.dev/", false},
        {"https://user:secret@api.velto.dev/", false},
        {"https://@api.velto.dev/", false},
        {"https://api.velto.dev/?a=1", false},
        {"https://api.velto.dev/?", false},
        {"https://api.velto.dev/#top", false},
        {"https://api.velto.dev/#", false},
        // Host names.
        {"https://velto/", false},
        {"https://api.velto.dev./", false},
        {"https://api..velto.dev/", false},
        {"https://.velto.dev/", false},
        {"https://" + host254 + "/", false},
        {"https://" + host254.substr(1) + "/", true},
        {"https://localhost/", false},
        {"https://api.localhost/", false},
        {"https://printer.local/", false},
        {"https://host.invalid/", false},
        {"https://host.test/", false},
        {"https://example/", false},
        {"https://www.example/", false},
        {"https://example.com/", false},
        {"https://api.example.com/", false},
        {"https://example.net/", false},
        {"https://a.b.example.org/", false},
        {"https://mylocalhost.dev/", true},
        {"https://localhost-api.dev/", true},
        {"https://notexample.com/", true},
        {"https://example.community/", true},
        {"https://127.0.0.1/", false},
        {"https://10.1/", false},
        {"https://1.2.3.4.5/", false},
        // A label too large for a 64-bit number is no numeric address; digits are letters of a name.
        {"https://99999999999999999999.1/", true},
        {"https://api.123/", true},
        {"https://123.velto.dev/", true},
        {"https://[::1]/", false},
        {"https://" + label63 + ".dev/", true},
        {"https://" + label63 + "a.dev/", false},
        {"https://-api.velto.dev/", false},
        {"https://api-.velto.dev/", false},
        {"https://a-pi.velto.dev/", true},
        {"https://api_1.velto.dev/", false},
        {"https://ap%69.velto.dev/", false},
        {"https://bücher.dev/", false},
    };
    for (const auto& c : cases) {
        auto url = CloudEndpoint::productionURL(c.text);
        EXPECT_EQ(url.has_value(), c.accepted) << c.text;
    }
}

TEST(CloudEndpoint, KeepsThePathAsWritten) {
    auto url = CloudEndpoint::productionURL("https://api.velto.dev/v1/base/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->buffer(), "https://api.velto.dev/v1/base/");
    EXPECT_EQ(url->encoded_path(), "/v1/base/");
}

}  // namespace
}  // namespace velto
