/*
 * Makes private keys, certificate requests and self-signed certificates with OpenSSL. Requests and
 * certificates share one step, named_subject::build, which turns the caller's texts and lists into
 * a subject name and an optional subjectAltName. The makers then set the fields, add the
 * extensions and sign last, because the signature covers what was set before it. Objects are held
 * by scoped pointers until a result is complete, so an early return frees the partial work. A step
 * that OpenSSL refuses ends in null or 0 with EINVAL, and its reason is left in the error queue.
 */
#include "certs/keygen.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "certs/cert.h"
#include "certs/detail/bio.h"
#include "certs/detail/ossl.h"
#include "http/ip.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"

using keldon::detail::fail;
using keldon::detail::fail_null;
namespace d = keldon::detail;

namespace {

constexpr unsigned long kRsaExponent = 65537;
// In this form the year has two digits, and X.509 reads 50 to 99 as 19xx and 00 to 49 as 20xx, so
// 79 is 1979 and the default end's 49 is 2049.
constexpr const char* kValidFrom = "790101000000Z";
constexpr const char* kDefaultValidTo = "491231235959Z";
// OpenSSL takes at most 64 characters as a commonName. The limit is applied here only when a DNS
// name stands in for it; a longer text from the caller is refused when the entry is added.
constexpr int kMaxCommonName = 64;

struct digest_row {
    const char* name;
    const EVP_MD* (*md)();
};

// sha2 is a second name for SHA-256. Each row keeps the getter and not its result, which lets the
// table be a compile-time constant.
constexpr digest_row kDigests[] = {
    {"sha1", EVP_sha1},     {"sha256", EVP_sha256}, {"sha2", EVP_sha256},
    {"sha384", EVP_sha384}, {"sha512", EVP_sha512},
};

// What a caller gives to name the subject, in the argument order of the interface.
struct subject_texts {
    const char* common_name;
    const char* email;
    const char* organization;
    const char* unit;
    const char* country;
    const char* locality;
    const char* state;
};

struct subject_row {
    int nid;
    const char* subject_texts::*text;
};

// The fixed order of the distinguished name (L before ST).
constexpr subject_row kSubjectOrder[] = {
    {NID_countryName, &subject_texts::country},         {NID_localityName, &subject_texts::locality},
    {NID_stateOrProvinceName, &subject_texts::state},   {NID_organizationName, &subject_texts::organization},
    {NID_organizationalUnitName, &subject_texts::unit}, {NID_commonName, &subject_texts::common_name},
    {NID_pkcs9_emailAddress, &subject_texts::email},
};

bool present(const char* text) noexcept {
    return text != nullptr && *text != 0;
}

// OpenSSL refused a step; its reason is in the queue.
template <class T>
T* refused() noexcept {
    return fail_null<T>(EINVAL);
}

// The view borrows the string's bytes, so the list must stay unchanged while it is used. Taking
// the stored length keeps a zero byte in view, for ascii_name to reject.
std::string_view text_of(const keldon_array* list, uint32_t i) noexcept {
    auto* s = static_cast<const keldon_string*>(keldon_array_get(list, i));
    return s != nullptr ? std::string_view(keldon_string_cstr(s), keldon_string_length(s))
                        : std::string_view();
}

// The address bytes of a list entry and their count (4 or 16); 0 for an entry to skip.
int address_of(const keldon_array* list, uint32_t i, const uint8_t** bytes) noexcept {
    auto* ip = static_cast<const keldon_ip*>(keldon_array_get(list, i));
    if (ip == nullptr) {
        return 0;
    }
    *bytes = ip->addr.bytes;
    return ip->addr.family == AF_INET ? 4 : ip->addr.family == AF_INET6 ? 16 : 0;
}

// A DNS name goes into an IA5String as it is: anything but printable ASCII would make a
// name no client matches, or an encoding that is not valid.
bool ascii_name(std::string_view name) noexcept {
    // The bounds leave out the space (0x20) and DEL (0x7f). Bytes from 0x80 up fail whether char
    // is signed (negative, so below 0x20) or unsigned (above 0x7f).
    return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool push_name(GENERAL_NAMES* names, int type, const void* bytes, size_t n) noexcept {
    d::asn1_string_ptr value(ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING));
    d::general_name_ptr entry(GENERAL_NAME_new());
    if (value == nullptr || entry == nullptr ||
        ASN1_STRING_set(value.get(), bytes, static_cast<int>(n)) != 1) {
        return false;
    }
    // From here the entry owns the value and frees it, so one holder covers both until the push
    // succeeds; after that the list owns the entry and the holder lets go.
    GENERAL_NAME_set0_value(entry.get(), type, value.release());
    if (sk_GENERAL_NAME_push(names, entry.get()) <= 0) {
        return false;
    }
    entry.release();
    return true;
}

// The subject name and the subjectAltName extension (none when the lists hold no entry) of a
// request or certificate; false with the reason queued.
struct named_subject {
    d::x509_name_ptr name;
    d::x509_ext_ptr alt_names;

    bool build(subject_texts texts, const keldon_array* dns, const keldon_array* ips) noexcept {
        d::general_names_ptr names(GENERAL_NAMES_new());
        if (names == nullptr) {
            return false;
        }
        std::string_view fallback;
        for (uint32_t i = 0; i < keldon_array_count(dns); ++i) {
            std::string_view n = text_of(dns, i);
            if (n.empty()) {
                continue;
            }
            if (!ascii_name(n)) {
                ERR_raise_data(ERR_LIB_X509V3, X509V3_R_INVALID_NAME, "DNS name %zu", static_cast<size_t>(i));
                return false;
            }
            if (fallback.empty() && n.size() <= kMaxCommonName) {
                fallback = n;
            }
            if (!push_name(names.get(), GEN_DNS, n.data(), n.size())) {
                return false;
            }
        }
        for (uint32_t i = 0; i < keldon_array_count(ips); ++i) {
            const uint8_t* bytes = nullptr;
            int n = address_of(ips, i, &bytes);
            if (n > 0 && !push_name(names.get(), GEN_IPADD, bytes, static_cast<size_t>(n))) {
                return false;
            }
        }
        bool any_alt = sk_GENERAL_NAME_num(names.get()) > 0;
        // One DNS name or address is enough to go on without a commonName. With addresses only,
        // the fallback stays empty and the subject may hold no entry at all.
        if (!present(texts.common_name) && !any_alt) {
            ERR_raise(ERR_LIB_X509V3, X509V3_R_NO_SUBJECT_DETAILS);
            return false;
        }
        name.reset(X509_NAME_new());
        if (name == nullptr) {
            return false;
        }
        for (const subject_row& row : kSubjectOrder) {
            const char* text = texts.*row.text;
            std::string_view value = present(text)               ? std::string_view(text)
                                     : row.nid == NID_commonName ? fallback
                                                                 : std::string_view();
            // The -1 and 0 append each entry at the end as a part of its own, which keeps the
            // table's order. Missing texts add no entry.
            if (!value.empty() &&
                X509_NAME_add_entry_by_NID(name.get(), row.nid, MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size()), -1, 0) != 1) {
                return false;
            }
        }
        if (any_alt) {
            // The 1 marks the extension critical, which X.509 asks for when the subject is empty.
            // That can happen here with addresses alone.
            alt_names.reset(X509V3_EXT_i2d(NID_subject_alt_name, 1, names.get()));
            if (alt_names == nullptr) {
                return false;
            }
        }
        return true;
    }
};

// The end of validity from the caller's text; false with the reason queued.
bool set_end(ASN1_TIME* end, const char* text) noexcept {
    if (!present(text)) {
        text = kDefaultValidTo;
    }
    size_t n = std::strlen(text);
    // The two lengths are YYMMDDHHMMSSZ and YYYYMMDDHHMMSSZ: 300101000000Z has 13 characters and
    // 20300101000000Z has 15. Only the shape is tested here; a month 13 is left for OpenSSL to
    // refuse.
    bool shaped = (n == 13 || n == 15) && text[n - 1] == 'Z' &&
                  std::all_of(text, text + n - 1, [](char c) { return c >= '0' && c <= '9'; });
    if (!shaped || ASN1_TIME_set_string_X509(end, text) != 1) {
        ERR_raise_data(ERR_LIB_ASN1, ASN1_R_ILLEGAL_TIME_VALUE, "end of validity \"%.20s\"", text);
        return false;
    }
    return true;
}

bool set_validity(X509* cert, const char* not_after) noexcept {
    d::asn1_time_ptr start(ASN1_TIME_new());
    d::asn1_time_ptr end(ASN1_TIME_new());
    if (start == nullptr || end == nullptr || ASN1_TIME_set_string(start.get(), kValidFrom) != 1 ||
        !set_end(end.get(), not_after)) {
        return false;
    }
    // Only 1 means that the end is later; equal times and a failed comparison are refused too. A
    // two-digit 50 means 1950, so 500101000000Z fails here against the 1979 start.
    if (ASN1_TIME_compare(end.get(), start.get()) != 1) {
        ERR_raise_data(ERR_LIB_ASN1, ASN1_R_ILLEGAL_TIME_VALUE, "end of validity not after its start");
        return false;
    }
    // The set1 calls copy the times, so both holders still free their own.
    return X509_set1_notBefore(cert, start.get()) == 1 && X509_set1_notAfter(cert, end.get()) == 1;
}

// 64 random bits with the top one set, so the number always has its full length.
bool set_random_serial(X509* cert) noexcept {
    unsigned char r[8];
    if (RAND_bytes(r, sizeof r) != 1) {
        return false;
    }
    // A first byte of 0x13 becomes 0x93, for example. The other 63 bits stay random, and the
    // number cannot be zero.
    r[0] |= 0x80;
    d::bignum_ptr bn(BN_bin2bn(r, sizeof r, nullptr));
    return bn != nullptr && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// The extensions of a self-signed certificate after its subjectAltName, the certificate
// being its own issuer (so the authority key identifier repeats the subject key's). OpenSSL 3
// leaves the key id out of a self-signed certificate's authority key identifier unless it is
// asked for always.
bool add_own_extensions(X509* cert, EVP_PKEY* key) noexcept {
    struct ext_row {
        int nid;
        const char* value;
    };
    // The subject key identifier goes first, because OpenSSL looks for it in the issuer when it
    // fills the authority key identifier, and the issuer is this same certificate. The public key,
    // issuer name and serial number must be set before this runs, since the values are derived
    // from them.
    static constexpr ext_row kRows[] = {
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always,issuer:always"},
        {NID_basic_constraints, "CA:FALSE"},
    };
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Has to follow X509V3_set_ctx, which clears the issuer key in the context.
    if (X509V3_set_issuer_pkey(&ctx, key) != 1) {
        return false;
    }
    for (const ext_row& row : kRows) {
        d::x509_ext_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, row.nid, row.value));
        // X509_add_ext stores a copy, so the holder frees its own extension on each turn.
        if (ext == nullptr || X509_add_ext(cert, ext.get(), -1) != 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

// For RSA, bits is a size and is raised to the minimum when smaller. For EC it picks a curve: 384
// gives P-384 and any other number, 256 or 521 alike, gives P-256.
EVP_PKEY* keldon_cert_generate_key(int type, int bits) noexcept {
    const char* algorithm = type == KELDON_CERT_KEY_RSA ? "RSA" : type == KELDON_CERT_KEY_EC ? "EC" : nullptr;
    if (algorithm == nullptr) {
        ERR_raise_data(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEY_TYPE, "key type %d", type);
        return fail_null<EVP_PKEY>(EINVAL);
    }
    d::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1) {
        return refused<EVP_PKEY>();
    }
    if (type == KELDON_CERT_KEY_RSA) {
        d::bignum_ptr e(BN_new());
        if (e == nullptr || BN_set_word(e.get(), kRsaExponent) != 1 ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), std::max(bits, KELDON_CERT_RSA_MIN_BITS)) <= 0 ||
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0) {
            return refused<EVP_PKEY>();
        }
    } else if (EVP_PKEY_CTX_set_group_name(ctx.get(), bits == 384 ? "P-384" : "P-256") <= 0 ||
               EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE) <= 0) {
        return refused<EVP_PKEY>();
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) {
        EVP_PKEY_free(key);
        return refused<EVP_PKEY>();
    }
    return key;
}

const EVP_MD* keldon_cert_digest(const char* name) noexcept {
    for (const digest_row& row : kDigests) {
        // Case is ignored but spelling is not: SHA384 matches, while sha-384, like a null name,
        // ends at the SHA-256 default.
        if (name != nullptr && strcasecmp(name, row.name) == 0) {
            return row.md();
        }
    }
    return EVP_sha256();
}

X509_REQ* keldon_cert_make_csr(EVP_PKEY* key, const char* common_name, const char* email,
                               const char* organization, const char* unit, const char* country,
                               const char* locality, const char* state, const keldon_array* dns,
                               const keldon_array* ips, const char* digest) noexcept {
    if (key == nullptr) {
        ERR_raise(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return fail_null<X509_REQ>(EINVAL);
    }
    named_subject subject;
    if (!subject.build({common_name, email, organization, unit, country, locality, state}, dns, ips)) {
        return refused<X509_REQ>();
    }
    d::x509_req_ptr req(X509_REQ_new());
    if (req == nullptr || X509_REQ_set_pubkey(req.get(), key) != 1 ||
        X509_REQ_set_subject_name(req.get(), subject.name.get()) != 1 ||
        X509_REQ_set_version(req.get(), 0) != 1) {
        return refused<X509_REQ>();
    }
    if (subject.alt_names != nullptr) {
        d::x509_exts_ptr exts(sk_X509_EXTENSION_new_null());
        if (exts == nullptr || sk_X509_EXTENSION_push(exts.get(), subject.alt_names.get()) <= 0) {
            return refused<X509_REQ>();
        }
        subject.alt_names.release();  // the stack holds it now
        // The request gets an encoded copy, so the stack still frees the extensions at the end of
        // the scope.
        if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
            return refused<X509_REQ>();
        }
    }
    // Signing returns the signature's size, so success is any positive number and not just 1.
    if (X509_REQ_sign(req.get(), key, keldon_cert_digest(digest)) <= 0) {
        return refused<X509_REQ>();
    }
    return req.release();
}

int keldon_cert_csr_encode(keldon_string* text, X509_REQ* request, int form) noexcept {
    if (text == nullptr || request == nullptr ||
        (form != KELDON_CERT_FORM_PEM && form != KELDON_CERT_FORM_DER)) {
        return fail(EINVAL);
    }
    d::bio_holder bio = d::new_memory_bio();
    if (bio == nullptr) {
        return fail(ENOMEM);
    }
    int ok = form == KELDON_CERT_FORM_PEM ? PEM_write_bio_X509_REQ(bio.get(), request)
                                          : i2d_X509_REQ_bio(bio.get(), request);
    // These bytes belong to the buffer, so they have to be appended before it is freed on return.
    std::string_view bytes = d::bio_bytes(bio.get());
    if (ok != 1 || bytes.empty()) {
        return fail(EINVAL);
    }
    return keldon_string_append_bytes(text, bytes.data(), bytes.size());
}

keldon_array* keldon_cert_make_self_signed(const char* key_name, const char* common_name, const char* email,
                                           const char* organization, const char* unit, const char* country,
                                           const char* locality, const char* state, const keldon_array* dns,
                                           const keldon_array* ips, const char* digest,
                                           const char* not_after) noexcept {
    if (key_name == nullptr) {
        return fail_null<keldon_array>(EINVAL);
    }
    // Set to zero first so that, after a failed load, a nonzero value can only come from the load
    // itself.
    keldon_error_set(0);
    d::pkey_ptr key(keldon_cert_load_private_key(key_name));
    if (key == nullptr) {
        // A file that was read but holds no usable key leaves no system error.
        return keldon_error_get() != 0 ? nullptr : fail_null<keldon_array>(EINVAL);
    }
    named_subject subject;
    if (!subject.build({common_name, email, organization, unit, country, locality, state}, dns, ips)) {
        return refused<keldon_array>();
    }
    d::x509_ptr cert(X509_new());
    if (cert == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_set_subject_name(cert.get(), subject.name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), subject.name.get()) != 1 || !set_validity(cert.get(), not_after) ||
        !set_random_serial(cert.get())) {
        return refused<keldon_array>();
    }
    // The certificate takes a copy, and subject frees its own extension later. Without DNS names
    // or addresses the step is skipped.
    if (subject.alt_names != nullptr && X509_add_ext(cert.get(), subject.alt_names.get(), -1) != 1) {
        return refused<keldon_array>();
    }
    if (!add_own_extensions(cert.get(), key.get()) ||
        X509_sign(cert.get(), key.get(), keldon_cert_digest(digest)) <= 0) {
        return refused<keldon_array>();
    }
    keldon_array* chain = keldon_cert_chain_new();
    if (chain == nullptr) {
        return nullptr;
    }
    // Until the append succeeds, certificate and chain have separate owners: on failure the chain
    // is released here and the certificate by its holder. Afterwards the chain holds the pointer,
    // so cert lets go without freeing.
    if (!keldon_array_append(chain, cert.get())) {
        d::error_keeper keep;
        keldon_object_release(chain);
        return nullptr;
    }
    cert.release();
    return chain;
}
