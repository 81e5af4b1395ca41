// OpenSSL objects held for a scope: each pointer type frees its object with the library's own
// routine unless release() hands it over first.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace keldon::detail {

// The free routine is a template argument, so the deleter has no state and the routine is fixed by
// the pointer's type. std::unique_ptr does not call its deleter for a null pointer, so Free is not
// reached for one.
template <auto Free>
struct ossl_free {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

template <class T, auto Free>
using ossl_ptr = std::unique_ptr<T, ossl_free<Free>>;

using pkey_ptr = ossl_ptr<EVP_PKEY, EVP_PKEY_free>;
using pkey_ctx_ptr = ossl_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using x509_ptr = ossl_ptr<X509, X509_free>;
using x509_req_ptr = ossl_ptr<X509_REQ, X509_REQ_free>;
using x509_name_ptr = ossl_ptr<X509_NAME, X509_NAME_free>;
using x509_ext_ptr = ossl_ptr<X509_EXTENSION, X509_EXTENSION_free>;
using general_names_ptr = ossl_ptr<GENERAL_NAMES, GENERAL_NAMES_free>;
using general_name_ptr = ossl_ptr<GENERAL_NAME, GENERAL_NAME_free>;
using asn1_string_ptr = ossl_ptr<ASN1_STRING, ASN1_STRING_free>;
using asn1_time_ptr = ossl_ptr<ASN1_TIME, ASN1_TIME_free>;
using asn1_integer_ptr = ossl_ptr<ASN1_INTEGER, ASN1_INTEGER_free>;
using bignum_ptr = ossl_ptr<BIGNUM, BN_free>;
using md_ctx_ptr = ossl_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Frees the stack together with the extensions in it, where freeing the stack alone would leak
// them. An extension pushed onto such a stack therefore must not stay with another owner.
inline void free_extensions(STACK_OF(X509_EXTENSION) * exts) noexcept {
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}
using x509_exts_ptr = ossl_ptr<STACK_OF(X509_EXTENSION), free_extensions>;

}  // namespace keldon::detail
