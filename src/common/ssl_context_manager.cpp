#include "common/ssl_context_manager.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/ssl/host_name_verification.hpp>

#include "common/build_settings.h"
#include "common/byte_buffer.h"
#include "common/immortal.h"
#include "common/log.h"
#include "common/own_files.h"
#include "platform/platform.h"

namespace kx {
namespace {

namespace ssl = boost::asio::ssl;

constexpr unsigned client_extension_type = 65330;
constexpr unsigned client_extension_messages = SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO |
                                               SSL_EXT_TLS1_3_SERVER_HELLO | SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS |
                                               SSL_EXT_TLS1_3_CERTIFICATE | SSL_EXT_TLS1_3_NEW_SESSION_TICKET;
constexpr std::size_t longest_key_log_path = 255;

void add_pem_item(X509_STORE* store, std::string_view item) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new_mem_buf(item.data(), static_cast<int>(item.size())),
                                                         BIO_free);
    STACK_OF(X509_INFO)* parsed = PEM_X509_INFO_read_bio(text.get(), nullptr, nullptr, nullptr);
    for (int i = 0; i < sk_X509_INFO_num(parsed); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(parsed, i);
        if (info->x509 != nullptr) {
            // OpenSSL works out a certificate's extensions at its first use, under a lock that the readers of them do
            // not take; roots that every handshake shares have them worked out here, before any handshake sees them.
            X509_check_purpose(info->x509, -1, 0);
            X509_STORE_add_cert(store, info->x509);
        }
        if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
    }
    sk_X509_INFO_pop_free(parsed, X509_INFO_free);
}

/// Item by item, so that one that cannot be read costs only itself.
std::shared_ptr<X509_STORE> parse_roots(std::string_view bundle) {
    constexpr std::string_view item_start = "-----BEGIN ";
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store) throw std::bad_alloc();
    for (std::size_t start = bundle.find(item_start); start != std::string_view::npos;) {
        const std::size_t next = bundle.find(item_start, start + 1);
        add_pem_item(store.get(), bundle.substr(start, next - start));
        start = next;
    }
    ERR_clear_error();
    return store;
}

}  // namespace

ssl_context_manager& ssl_context_manager::instance() {
    static immortal<ssl_context_manager> manager;
    return *manager;
}

std::shared_ptr<X509_STORE> ssl_context_manager::roots() {
    const std::lock_guard lock(mutex_);
    if (!roots_) roots_ = parse_roots(build_settings::ca_bundle());
    return roots_;
}

void ssl_context_manager::release() {
    const std::lock_guard lock(mutex_);
    roots_.reset();
}

void ssl_context_manager::setup(ssl::context& context, const std::string& host) {
    SSL_CTX* const handle = context.native_handle();
    SSL_CTX_set_options(handle, SSL_OP_ALL | SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1);
    SSL_CTX_set1_cert_store(handle, roots().get());
    context.set_verify_mode(ssl::verify_peer);
    if (!host.empty()) context.set_verify_callback(ssl::host_name_verification(host));
    SSL_CTX_set_keylog_callback(handle, key_log_callback);
}

void ssl_context_manager::key_log_callback(const SSL* /*connection*/, const char* line) {
    try {
        write_key_log(line);
    } catch (const std::exception& error) {
        KX_LOG_ERROR("===<key_log_callback>, exception:{}", error.what());
    }
}

void ssl_context_manager::write_key_log(std::string_view line) {
    auto path = platform::environment("VTSSLKEYLOGFILE");
    if (!path) {
        std::fputs("Environment variable does not exist.\n", stdout);
    } else if (path->size() <= longest_key_log_path) {
        std::replace(path->begin(), path->end(), '\\', '/');
        open_or_skip(platform::file_path(*path), platform::file_use::append_private)
            .file.write(std::string(line) + "\r\n");
    }
}

tls_client_context::tls_client_context(const std::string& host, std::string extension)
    : extension_(std::move(extension)), context_(ssl::context::tls_client) {
    ssl_context_manager::instance().setup(context_, host);
    if (!extension_.empty()) {
        SSL_CTX_add_custom_ext(context_.native_handle(), client_extension_type, client_extension_messages, add_ext_cb,
                               nullptr, this, nullptr, nullptr);
    }
}

// The text lives as long as the context, so OpenSSL is lent it and has nothing to free.
int tls_client_context::add_ext_cb(SSL* /*connection*/, unsigned /*type*/, unsigned /*message*/,
                                   const unsigned char** data, std::size_t* size, X509* /*certificate*/,
                                   std::size_t /*chain_index*/, int* /*alert*/, void* self) {
    const byte_view text = to_bytes(static_cast<const tls_client_context*>(self)->extension_);
    *data = text.data();
    *size = text.size();
    return 1;
}

bool set_server_name(SSL* connection, const std::string& host) {
    return SSL_set_tlsext_host_name(connection, host.c_str()) == 1;
}

}  // namespace kx
