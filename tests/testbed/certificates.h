#pragma once

#include <openssl/ssl.h>

#include <string>

namespace testbed {

/// What is wrong with a TLS server, for the tests of what a client must refuse.
enum class tls_flaw { none, wrong_host, unknown_ca, tls_1_0_only };

/// The PEM file of the CA that the test build of the library trusts.
std::string ca_file();

/// Makes `connection` present a certificate, minted now, for the host name or address `host`.
void present_certificate(SSL* connection, const std::string& host, tls_flaw flaw);

}  // namespace testbed
