// TLS client set-up for both generations.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace kx {

class ssl_context_manager {
public:
    static ssl_context_manager& instance();

    /// Makes a client context demand TLS 1.1 or later, a chain to the built-in roots and, unless `host` is empty, a
    /// certificate for that name or address.
    void setup(boost::asio::ssl::context& context, const std::string& host);

    /// Frees the parsed roots. Contexts that use them keep their own reference.
    void release();

    /// Appends a line of TLS secrets to the file that VTSSLKEYLOGFILE names, when that is a regular file of this user's
    /// that no one else may read, or none yet.
    static void key_log_callback(const SSL* connection, const char* line);
    static void write_key_log(std::string_view line);

private:
    std::shared_ptr<X509_STORE> roots();

    std::mutex mutex_;
    /// Parsed once and shared by all contexts: parsing stalls the worker for tens of milliseconds.
    std::shared_ptr<X509_STORE> roots_;
};

/// The context of one connection; it must outlive the stream that is made on it.
class tls_client_context {
public:
    /// An `extension` that is not empty goes into every ClientHello as extension 65330.
    explicit tls_client_context(const std::string& host, std::string extension = {});
    tls_client_context(const tls_client_context&) = delete;
    tls_client_context& operator=(const tls_client_context&) = delete;

    boost::asio::ssl::context& get() { return context_; }

private:
    static int add_ext_cb(SSL* connection, unsigned type, unsigned message, const unsigned char** data,
                          std::size_t* size, X509* certificate, std::size_t chain_index, int* alert, void* self);

    std::string extension_;
    boost::asio::ssl::context context_;
};

bool set_server_name(SSL* connection, const std::string& host);

}  // namespace kx

namespace kx_p2p {
using kx::ssl_context_manager;
}

namespace kx_p2p_v1 {
using kx::ssl_context_manager;
}
