/*
 * Builds the four kinds of account error through named factories over one private constructor. The
 * raw text is kept for code to compare, apart from the description that what() returns.
 */
#include "VeltoCore/Cloud/AccountClientError.h"

#include <utility>

#include "VeltoCore/Support/PeerText.h"

namespace velto {

AccountClientError::AccountClientError(Case errorCase, int status, std::string text, const std::string& description)
    : std::runtime_error(description), case_(errorCase), status_(status), text_(std::move(text)) {}

AccountClientError AccountClientError::http(int status, std::string code) {
    // The code comes from the server: the description carries only an excerpt of it.
    auto description = "The account server answered with HTTP " + std::to_string(status) + " (" +
                       peerTextExcerpt(code) + ")";
    // The description had to be built before this move empties the code. text() keeps the code in
    // full, so isDeviceOwned does not depend on the excerpt.
    return AccountClientError(Case::http, status, std::move(code), description);
}

AccountClientError AccountClientError::transport(std::string text) {
    // A copy, because the text itself is moved into the error on the next line.
    auto description = text;
    return AccountClientError(Case::transport, 0, std::move(text), description);
}

AccountClientError AccountClientError::unauthorized() {
    return AccountClientError(Case::unauthorized, 0, {}, "The account session is no longer valid.");
}

AccountClientError AccountClientError::decoding() {
    return AccountClientError(Case::decoding, 0, {}, "The account server's answer could not be read.");
}

}  // namespace velto
