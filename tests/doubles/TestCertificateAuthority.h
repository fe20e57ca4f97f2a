#pragma once

#include <string>

namespace velto::testing {

// A private certificate authority made at test start, and one server certificate it signed
// for `serverName`. Everything is PEM text; nothing is written outside the test's own files.
struct TestCertificateAuthority {
    std::string certificatePEM;        // the CA's own certificate: what a client trusts
    std::string serverCertificatePEM;  // the server's certificate, signed by the CA
    std::string serverKeyPEM;          // the server's private key

    static TestCertificateAuthority make(const std::string& serverName);
};

}  // namespace velto::testing
