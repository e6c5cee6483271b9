/*
 * Mints a short-lived certificate for a connection and installs it with its key. The CA and the
 * server key are loaded or made once, on first use, and shared by later calls, while the
 * certificate is new each time because it names the host. A flaw changes one input of that path:
 * the name, the issuer or the protocol version.
 */
#include "testbed/certificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <stdexcept>

namespace testbed {
namespace {

template <class Object>
using owned = std::unique_ptr<Object, void (*)(Object*)>;

constexpr long one_day_seconds = 24L * 60 * 60;

struct authority {
    owned<X509> certificate;
    owned<EVP_PKEY> key;
};

owned<BIO> open_file(const std::string& path) {
    owned<BIO> file(BIO_new_file(path.c_str(), "r"), BIO_vfree);
    if (!file) throw std::runtime_error("cannot read " + path);
    return file;
}

authority load_authority() {
    return {
        {PEM_read_bio_X509(open_file(ca_file()).get(), nullptr, nullptr, nullptr), X509_free},
        {PEM_read_bio_PrivateKey(open_file(KX_TEST_CA_DIR "/ca.key").get(), nullptr, nullptr, nullptr), EVP_PKEY_free}};
}

std::string alternative_name(const std::string& host) {
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address(host, not_an_address);
    return (not_an_address ? "DNS:" : "IP:") + host;
}

/// Signed by `issuer`, or by itself when that is null.
owned<X509> mint(const std::string& host, EVP_PKEY* key, const authority* issuer) {
    owned<X509> owner(X509_new(), X509_free);
    X509* certificate = owner.get();
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 2);
    // Valid from a day ago until a day ahead, so clocks that differ by a few hours still accept
    // it.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -one_day_seconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate), one_day_seconds);
    X509_set_pubkey(certificate, key);

    const unsigned char common_name[] = "test bed server";
    X509_NAME_add_entry_by_NID(X509_get_subject_name(certificate), NID_commonName, MBSTRING_ASC, common_name, -1, -1,
                               0);
    // The subject must be set by now, because a self-signed certificate copies it as its issuer.
    X509_set_issuer_name(certificate, X509_get_subject_name(issuer ? issuer->certificate.get() : certificate));

    const owned<X509_EXTENSION> name(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alternative_name(host).c_str()),
        X509_EXTENSION_free);
    // Signing comes last, since the signature covers the fields and extension set above.
    if (!name || !X509_add_ext(certificate, name.get(), -1) ||
        !X509_sign(certificate, issuer ? issuer->key.get() : key, EVP_sha256())) {
        throw std::runtime_error("cannot mint a certificate for " + host);
    }
    return owner;
}

}  // namespace

std::string ca_file() {
    return KX_TEST_CA_DIR "/ca.pem";
}

void present_certificate(SSL* connection, const std::string& host, tls_flaw flaw) {
    static const authority ca = load_authority();
    static const owned<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);

    const auto certificate = mint(flaw == tls_flaw::wrong_host ? "someone-else.test" : host, key.get(),
                                  flaw == tls_flaw::unknown_ca ? nullptr : &ca);
    // The connection takes its own references, so the local certificate may be freed on return.
    SSL_use_certificate(connection, certificate.get());
    SSL_use_PrivateKey(connection, key.get());
    if (flaw == tls_flaw::tls_1_0_only) {
        // OpenSSL 3 refuses TLS 1.0 at its default security level, so setting the version alone
        // would not be enough.
        SSL_set_security_level(connection, 0);
        SSL_set_min_proto_version(connection, TLS1_VERSION);
        SSL_set_max_proto_version(connection, TLS1_VERSION);
    }
}

}  // namespace testbed
