#pragma once

#include <stdexcept>
#include <string>

namespace velto {

// The account client's errors; the network's own failures arrive as NetworkTransportError.
class AccountClientError : public std::runtime_error {
public:
    enum class Case { http, transport, unauthorized, decoding };

    // A status outside 200 to 299 other than 401, with the answer's "error" text or "http_"
    // and the status.
    static AccountClientError http(int status, std::string code);
    // The request could not be built, or no HTTP answer came; the text says which.
    static AccountClientError transport(std::string text);
    // The server answered 401: the account session is no longer valid.
    static AccountClientError unauthorized();
    // A 2xx answer that did not decode, or a request refused before sending.
    static AccountClientError decoding();

    Case errorCase() const { return case_; }
    // The status for `http`; 0 otherwise.
    int status() const { return status_; }
    // The code for `http`, the text for `transport`; empty otherwise.
    const std::string& text() const { return text_; }
    // This computer is linked to another account.
    bool isDeviceOwned() const { return case_ == Case::http && status_ == 409 && text_ == "device_owned"; }

    friend bool operator==(const AccountClientError& a, const AccountClientError& b) {
        return a.case_ == b.case_ && a.status_ == b.status_ && a.text_ == b.text_;
    }

private:
    AccountClientError(Case errorCase, int status, std::string text, const std::string& description);

    Case case_;
    int status_;
    std::string text_;
};

}  // namespace velto
