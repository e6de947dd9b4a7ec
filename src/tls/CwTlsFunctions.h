#pragma once

// The loaded OpenSSL entry points, for the TLS layer's own sources only.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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
  X(SSL_CTX_set_default_verify_paths)       \
  X(SSL_CTX_use_certificate_file)           \
  X(SSL_CTX_use_PrivateKey_file)            \
  X(SSL_CTX_check_private_key)              \
  X(SSL_CTX_set_info_callback)              \
  X(SSL_CTX_set_verify)                     \
  X(SSL_CTX_set_alpn_select_cb)             \
  X(SSL_CTX_set_alpn_protos)                \
  X(SSL_get0_alpn_selected)                 \
  X(SSL_new)                                \
  X(SSL_free)                               \
  X(SSL_set_fd)                             \
  X(SSL_ctrl)                               \
  X(SSL_set1_host)                          \
  X(SSL_get_verify_result)                  \
  X(SSL_set_ex_data)                        \
  X(SSL_get_ex_data)                        \
  X(SSL_get_ex_data_X509_STORE_CTX_idx)     \
  X(SSL_accept)                             \
  X(SSL_connect)                            \
  X(SSL_read)                               \
  X(SSL_write)                              \
  X(SSL_has_pending)                        \
  X(SSL_get_error)                          \
  X(SSL_state_string_long)                  \
  X(SSL_set_shutdown)                       \
  X(SSL_shutdown)

// Entry points looked up in libcrypto.
#define CW_TLS_CRYPTO_FUNCTIONS(X)   \
  X(ERR_clear_error)                 \
  X(ERR_get_error)                   \
  X(ERR_reason_error_string)         \
  X(X509_STORE_CTX_get_current_cert) \
  X(X509_STORE_CTX_get_ex_data)      \
  X(X509_get_subject_name)           \
  X(X509_get_issuer_name)            \
  X(X509_NAME_oneline)               \
  X(X509_verify_cert_error_string)   \
  CW_TLS_CERTIFICATE_FUNCTIONS(X)

// Entry points looked up in libcrypto for making and reading certificates.
#define CW_TLS_CERTIFICATE_FUNCTIONS(X) \
  X(EVP_PKEY_Q_keygen)                  \
  X(EVP_PKEY_free)                      \
  X(EVP_sha256)                         \
  X(RAND_bytes)                         \
  X(ASN1_INTEGER_set_uint64)            \
  X(ASN1_TIME_to_tm)                    \
  X(BIO_new)                            \
  X(BIO_s_mem)                          \
  X(BIO_new_mem_buf)                    \
  X(BIO_ctrl)                           \
  X(BIO_free)                           \
  X(PEM_write_bio_X509)                 \
  X(PEM_write_bio_PrivateKey)           \
  X(PEM_read_bio_X509)                  \
  X(PEM_read_bio_PrivateKey)            \
  X(X509_new)                           \
  X(X509_free)                          \
  X(X509_set_version)                   \
  X(X509_get_serialNumber)              \
  X(X509_gmtime_adj)                    \
  X(X509_getm_notBefore)                \
  X(X509_getm_notAfter)                 \
  X(X509_get0_notAfter)                 \
  X(X509_set_pubkey)                    \
  X(X509_NAME_add_entry_by_txt)         \
  X(X509_set_subject_name)              \
  X(X509_set_issuer_name)               \
  X(X509_sign)                          \
  X(X509_check_private_key)             \
  X(X509_check_host)                    \
  X(X509_check_ip_asc)                  \
  X(X509_digest)                        \
  X(X509_NAME_get_text_by_NID)          \
  X(X509_check_issued)                  \
  X(X509_verify)                        \
  X(X509_get0_pubkey)                   \
  X(i2d_X509)                           \
  X(X509_get_ext_by_NID)                \
  X(X509_get_ext)                       \
  X(X509_add_ext)                       \
  X(X509_EXTENSION_free)                \
  X(X509V3_set_ctx)                     \
  X(X509V3_EXT_nconf_nid)               \
  X(X509V3_EXT_print)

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
