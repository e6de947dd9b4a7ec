#pragma once

// The loaded OpenSSL entry points, for the TLS layer's own sources only.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace cw {

// Entry points looked up in libssl.
#define CW_TLS_SSL_FUNCTIONS(X)             \
  X(OPENSSL_init_ssl)                       \
  X(TLS_method)                             \
  X(TLS_server_method)                      \
  X(TLS_client_method)                      \
  X(SSL_CTX_new)                            \
  X(SSL_CTX_free)                           \
  X(SSL_CTX_ctrl)                           \
  X(SSL_CTX_set_options)                    \
  X(SSL_CTX_set_cipher_list)                \
  X(SSL_CTX_set_default_passwd_cb)          \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_load_verify_locations)          \
  X(SSL_CTX_use_certificate_file)           \
  X(SSL_CTX_use_PrivateKey_file)            \
  X(SSL_CTX_check_private_key)              \
  X(SSL_CTX_set_info_callback)              \
  X(SSL_CTX_set_verify)                     \
  X(SSL_new)                                \
  X(SSL_free)                               \
  X(SSL_set_fd)                             \
  X(SSL_set_ex_data)                        \
  X(SSL_get_ex_data)                        \
  X(SSL_get_ex_data_X509_STORE_CTX_idx)     \
  X(SSL_accept)                             \
  X(SSL_connect)                            \
  X(SSL_read)                               \
  X(SSL_write)                              \
  X(SSL_pending)                            \
  X(SSL_get_error)                          \
  X(SSL_state_string_long)                  \
  X(SSL_set_shutdown)                       \
  X(SSL_shutdown)

// Entry points looked up in libcrypto.
#define CW_TLS_CRYPTO_FUNCTIONS(X)   \
  X(ERR_clear_error)                 \
  X(X509_STORE_CTX_get_current_cert) \
  X(X509_STORE_CTX_get_ex_data)      \
  X(X509_get_subject_name)           \
  X(X509_get_issuer_name)            \
  X(X509_NAME_oneline)

struct TCwTlsFunctions {
#define CW_TLS_POINTER(name) decltype(&::name) name = nullptr;
  CW_TLS_SSL_FUNCTIONS(CW_TLS_POINTER)
  CW_TLS_CRYPTO_FUNCTIONS(CW_TLS_POINTER)
#undef CW_TLS_POINTER
};

// The loaded entry points; ECwOSSLCouldNotLoadSSLLibrary when the libraries
// are not loaded.
const TCwTlsFunctions& Tls();

}  // namespace cw
