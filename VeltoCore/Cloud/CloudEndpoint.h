#pragma once

#include <optional>
#include <string_view>

#include <boost/url/url.hpp>

namespace velto {

// The service addresses a build carries (the account server's base address, the update feed)
// must be public HTTPS addresses.
struct CloudEndpoint {
    // The address when the text is a public HTTPS address: no surrounding white space, no
    // unexpanded "$(" setting, scheme https, no user, password, query or fragment (an empty
    // one counts), a public DNS name of two or more labels (no reserved or documentation name,
    // no numeric address) and a port of 1 to 65535 if any. The path is kept as it is.
    static std::optional<boost::urls::url> productionURL(std::string_view text);
};

}  // namespace velto
