/*
 * Reads facts out of X.509 certificates and private keys through OpenSSL and hands them over as
 * map variables, times, arrays or new strings. The functions that take a chain look only at its
 * first certificate and leave the chain to the caller; those that take a store name load the chain
 * or key themselves and free it before returning. Results that are strings go through new_text at
 * the end. Several functions catch std::bad_alloc and answer with ENOMEM, because an exception
 * that left a noexcept function would end the process.
 */
#include "certs/certinfo.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "certs/cert.h"
#include "certs/detail/bio.h"
#include "certs/detail/ossl.h"
#include "http/ip.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

using keldon::detail::bio_holder;
using keldon::detail::fail;

namespace {

struct dn_component {
    const char* suffix;
    int nid;
};

// Attributes outside this table get no variable of their own and show up only in the one-line
// text. With the prefix S_DN, a commonName entry holding host gives S_DN_CN = host, while an entry
// such as serialNumber gives nothing here.
constexpr dn_component kComponents[] = {
    {"C", NID_countryName},
    {"ST", NID_stateOrProvinceName},
    {"L", NID_localityName},
    {"O", NID_organizationName},
    {"OU", NID_organizationalUnitName},
    {"CN", NID_commonName},
    {"T", NID_title},
    {"I", NID_initials},
    {"G", NID_givenName},
    {"S", NID_surname},
    {"D", NID_description},
    {"Email", NID_pkcs9_emailAddress},
};

const char* component_suffix(int nid) noexcept {
    for (const auto& c : kComponents) {
        if (c.nid == nid) {
            return c.suffix;
        }
    }
    return nullptr;
}

// Returns a borrowed pointer: no reference is taken and no caller here frees it, so it must not be
// used after the chain is released.
X509* first_certificate(const keldon_array* chain) noexcept {
    if (keldon_array_count(chain) == 0) {
        return nullptr;
    }
    return static_cast<X509*>(keldon_array_get(chain, 0));
}

// Holds a loaded chain until the scope ends.
struct chain_holder {
    keldon_array* chain;
    explicit chain_holder(keldon_array* c) noexcept : chain(c) {}
    ~chain_holder() {
        if (chain != nullptr) {
            keldon::detail::error_keeper keep;
            keldon_object_release(chain);
        }
    }
    X509* first() const noexcept { return first_certificate(chain); }
    chain_holder(const chain_holder&) = delete;
    chain_holder& operator=(const chain_holder&) = delete;
};

// OpenSSL's print of an ASN.1 time ("Dec 31 23:59:59 2049 GMT"); empty when it fails.
std::string time_text(const ASN1_TIME* t) {
    bio_holder bio = keldon::detail::new_memory_bio();
    if (bio.get() == nullptr || t == nullptr || ASN1_TIME_print(bio.get(), t) != 1) {
        return {};
    }
    return std::string(keldon::detail::bio_bytes(bio.get()));
}

// Upper-case hexadecimal, two digits per byte, no separators (OpenSSL's own writer breaks
// long numbers over lines).
std::string serial_text(const ASN1_INTEGER* serial) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    if (serial == nullptr) {
        return out;
    }
    // OpenSSL keeps the magnitude in the data and the sign as a flag in the type, so the sign has
    // to be read separately.
    if ((ASN1_STRING_type(serial) & V_ASN1_NEG) != 0) {
        out += '-';
    }
    int n = ASN1_STRING_length(serial);
    const unsigned char* p = ASN1_STRING_get0_data(serial);
    if (n <= 0 || p == nullptr) {
        return out + "00";
    }
    // The high half of each byte goes first: the bytes 0A FF come out as 0AFF, with the leading
    // zero kept.
    for (int i = 0; i < n; i++) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 0x0f];
    }
    return out;
}

int add_var(keldon_strmap* vars, const std::string& name, const std::string& value) noexcept {
    return keldon_strmap_add_bytes(vars, name.data(), name.size(), value.data(), value.size());
}

// Caps only at the top, since the caller has already ruled out negative spans. The limit is
// 2,147,483,647 seconds, about 68 years: a validity of 25,933 days is 2,240,611,200 seconds and
// comes back as the limit.
int32_t clamp_seconds(int64_t s) noexcept {
    return s > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                   : static_cast<int32_t>(s);
}

// Seconds from a to b; false when the span cannot be computed.
bool span_seconds(const ASN1_TIME* a, const ASN1_TIME* b, int64_t* out) noexcept {
    int days = 0;
    int secs = 0;
    // OpenSSL gives days and seconds with the same sign, so one sum serves both directions: 1 day
    // and 3600 seconds is 90000, and a b earlier than a gives a negative result. On failure *out
    // keeps its earlier value.
    if (ASN1_TIME_diff(&days, &secs, a, b) != 1) {
        return false;
    }
    *out = int64_t{days} * 86400 + secs;
    return true;
}

// Makes the string empty and then appends by length, so a zero byte inside the text does not end
// it early. When the append fails, the half-made string is released here and the caller sees null.
keldon_string* new_text(const std::string& text) noexcept {
    keldon_string* s = keldon_string_create("");
    if (s != nullptr && !text.empty() && !keldon_string_append_bytes(s, text.data(), text.size())) {
        keldon::detail::error_keeper keep;
        keldon_object_release(s);
        return nullptr;
    }
    return s;
}

keldon_mempool* pool_of(const keldon_array* a) noexcept {
    return a->pool;
}

}  // namespace

int keldon_cert_dn_vars(X509_NAME* name, keldon_strmap* vars, const char* prefix) noexcept {
    if (name == nullptr || vars == nullptr || prefix == nullptr) {
        return fail(EINVAL);
    }
    try {
        char* line = X509_NAME_oneline(name, nullptr, 0);
        if (line == nullptr) {
            return fail(ENOMEM);
        }
        std::string oneline(line);
        OPENSSL_free(line);
        if (!add_var(vars, prefix, oneline)) {
            return 0;
        }
        int count = X509_NAME_entry_count(name);
        for (int i = 0; i < count; i++) {
            X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
            const char* suffix = component_suffix(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
            if (suffix == nullptr) {
                continue;
            }
            unsigned char* utf8 = nullptr;
            // An entry may be stored in one of several ASN.1 string types; this converts it to
            // UTF-8 in a new buffer that has to be freed here.
            int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
            if (n < 0) {
                continue;
            }
            std::string value(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
            OPENSSL_free(utf8);
            if (!add_var(vars, std::string(prefix) + "_" + suffix, value)) {
                return 0;
            }
        }
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_cert_info_vars(const keldon_array* chain, keldon_strmap* vars, const char* prefix) noexcept {
    X509* cert = first_certificate(chain);
    if (cert == nullptr || vars == nullptr || prefix == nullptr) {
        return fail(EINVAL);
    }
    try {
        // The prefix goes in front of the fixed names: with the prefix CERT_ the subject's line is
        // CERT_S_DN and its common name CERT_S_DN_CN.
        std::string p(prefix);
        if (!keldon_cert_dn_vars(X509_get_subject_name(cert), vars, (p + "S_DN").c_str()) ||
            !keldon_cert_dn_vars(X509_get_issuer_name(cert), vars, (p + "I_DN").c_str())) {
            return 0;
        }
        int md = NID_undef;
        int pk = NID_undef;
        // Strength and flags are not wanted, so their pointers are null. On failure both ids are
        // reset, so that neither variable can carry half an answer.
        if (X509_get_signature_info(cert, &md, &pk, nullptr, nullptr) != 1) {
            md = NID_undef;
            pk = NID_undef;
        }
        const char* md_name = md != NID_undef ? OBJ_nid2ln(md) : nullptr;
        const char* pk_name = pk != NID_undef ? OBJ_nid2ln(pk) : nullptr;
        char version[24];
        // The stored version counts from zero: a version 3 certificate holds 2 and is written as
        // 3.
        std::snprintf(version, sizeof version, "%lu", static_cast<unsigned long>(X509_get_version(cert) + 1));
        if (!add_var(vars, p + "A_SIG", md_name != nullptr ? md_name : "UNKNOWN") ||
            !add_var(vars, p + "A_KEY", pk_name != nullptr ? pk_name : "UNKNOWN") ||
            !add_var(vars, p + "M_VERSION", version) ||
            !add_var(vars, p + "V_START", time_text(X509_get0_notBefore(cert))) ||
            !add_var(vars, p + "V_END", time_text(X509_get0_notAfter(cert))) ||
            !add_var(vars, p + "M_SERIAL", serial_text(X509_get0_serialNumber(cert)))) {
            return 0;
        }
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// The expiry is built as now plus a remainder, and the remainder stays 0 unless now lies within
// the validity. The period is worked out separately, so an expired certificate still reports its
// full length.
int keldon_cert_validity(const keldon_array* chain, keldon_time* expiry, int32_t* period) noexcept {
    if (period != nullptr) {
        *period = 0;
    }
    if (expiry == nullptr) {
        return fail(EINVAL);
    }
    // One reading of the clock for every comparison, so that the expiry date is the
    // certificate's end exactly.
    int64_t t = static_cast<int64_t>(std::time(nullptr));
    X509* cert = first_certificate(chain);
    const ASN1_TIME* end = cert != nullptr ? X509_get0_notAfter(cert) : nullptr;
    // Stays null when there is no certificate or no end date, as well as when the time cannot be
    // made; all three take the early return below.
    ASN1_TIME* now = end != nullptr ? ASN1_TIME_set(nullptr, static_cast<time_t>(t)) : nullptr;
    if (now == nullptr) {
        return keldon_time_set_time(expiry, t);
    }
    const ASN1_TIME* start = X509_get0_notBefore(cert);
    int64_t left = 0;
    int64_t since_start = 0;
    // A start in the future gives a negative span, so the remainder stays 0. A certificate without
    // a start counts as already begun.
    if (start == nullptr || (span_seconds(start, now, &since_start) && since_start >= 0)) {
        int64_t to_end = 0;
        // With the clock at 1000 and the end at 4600, to_end is 3600 and the date becomes 1000 +
        // 3600 = 4600. An end already passed gives a negative span and leaves the date at 1000.
        if (span_seconds(now, end, &to_end) && to_end >= 0) {
            left = to_end;
        }
    }
    int64_t whole = 0;
    if (start != nullptr && span_seconds(start, end, &whole) && whole >= 0 && period != nullptr) {
        *period = clamp_seconds(whole);
    }
    ASN1_TIME_free(now);
    return keldon_time_set_time(expiry, t + left);
}

int keldon_cert_subject_alt_names(const char* name, keldon_array* dns, keldon_array* ips) noexcept {
    if (name == nullptr || dns == nullptr || ips == nullptr) {
        return fail(EINVAL);
    }
    chain_holder chain(keldon_cert_load_chain(name));
    X509* cert = chain.first();
    if (cert == nullptr) {
        return fail(ENOENT);
    }
    int crit = 0;
    // Decodes into a new structure that has to be freed here. When the result is null, crit tells
    // why: -1 for no such extension, -2 when it occurs more than once, another value when decoding
    // failed.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr));
    if (names == nullptr) {
        // -1: no such extension, which is no failure; otherwise it could not be decoded.
        return crit == -1 ? 1 : fail(EILSEQ);
    }
    int ok = 1;
    for (int i = 0; ok && i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_IPADD) {
            int n = ASN1_STRING_length(g->d.iPAddress);
            if (n != 4 && n != 16) {
                continue;
            }
            keldon_ipaddr addr{};
            keldon_ip* ip = keldon_ip_new(pool_of(ips), 0);
            // Appending comes last in the chain, so a failure means that the array does not hold
            // the object and it still has to be released here.
            ok = ip != nullptr &&
                 keldon_ipaddr_set_raw(&addr, n == 4 ? AF_INET : AF_INET6,
                                       ASN1_STRING_get0_data(g->d.iPAddress)) &&
                 keldon_ip_set(ip, &addr) && keldon_array_append(ips, ip);
            if (!ok && ip != nullptr) {
                keldon::detail::error_keeper keep;
                keldon_object_release(ip);
            }
        } else if (g->type == GEN_DNS) {
            int n = ASN1_STRING_length(g->d.dNSName);
            const unsigned char* p = ASN1_STRING_get0_data(g->d.dNSName);
            // Code that reads C strings would see a.example\0b as a.example, so the call fails
            // rather than pass on a name with two readings.
            if (n > 0 && std::memchr(p, 0, static_cast<size_t>(n)) != nullptr) {
                ok = fail(EILSEQ);
                break;
            }
            keldon_string* s = keldon_string_new(pool_of(dns), 0, "");
            ok = s != nullptr && (n <= 0 || keldon_string_append_bytes(s, p, static_cast<uint64_t>(n))) &&
                 keldon_array_append(dns, s);
            if (!ok && s != nullptr) {
                keldon::detail::error_keeper keep;
                keldon_object_release(s);
            }
        }
    }
    GENERAL_NAMES_free(names);
    return ok;
}

keldon_string* keldon_cert_field_text(const char* name, int field) noexcept {
    try {
        std::string text;
        chain_holder chain(name != nullptr ? keldon_cert_load_chain(name) : nullptr);
        X509* cert = chain.first();
        if (cert != nullptr && field == KELDON_CERT_FIELD_CN) {
            X509_NAME* subject = X509_get_subject_name(cert);
            int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
            if (i >= 0) {
                const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
                int n = ASN1_STRING_length(v);
                if (n > 0) {
                    // Copied as stored, without the UTF-8 conversion that keldon_cert_dn_vars
                    // makes, so the two can differ for a name kept in another string type.
                    text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                static_cast<size_t>(n));
                }
            }
        } else if (cert != nullptr && field == KELDON_CERT_FIELD_EXPIRY) {
            text = time_text(X509_get0_notAfter(cert));
        }
        return new_text(text);
    } catch (const std::bad_alloc&) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}

keldon_string* keldon_cert_chain_file_dump(const char* name) noexcept {
    try {
        std::string text;
        chain_holder chain(name != nullptr ? keldon_cert_load_chain(name) : nullptr);
        bio_holder bio = keldon::detail::new_memory_bio();
        if (bio.get() == nullptr) {
            return keldon::detail::fail_null<keldon_string>(ENOMEM);
        }
        for (uint32_t i = 0; i < keldon_array_count(chain.chain); i++) {
            X509_print(bio.get(), static_cast<X509*>(keldon_array_get(chain.chain, i)));
        }
        text = std::string(keldon::detail::bio_bytes(bio.get()));
        return new_text(text);
    } catch (const std::bad_alloc&) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}

keldon_string* keldon_cert_key_description(const char* name) noexcept {
    keldon::detail::pkey_ptr holder(name != nullptr ? keldon_cert_load_private_key(name) : nullptr);
    EVP_PKEY* key = holder.get();
    if (key == nullptr) {
        return new_text("Bad key");
    }
    const char* kind = "Unknown";
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
            kind = "RSA";
            break;
        case EVP_PKEY_EC:
            kind = "EC";
            break;
        default:
            break;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %d bits", kind, EVP_PKEY_get_bits(key));
    return new_text(buf);
}

keldon_string* keldon_cert_key_fingerprint(const char* name) noexcept {
    keldon::detail::pkey_ptr key(name != nullptr ? keldon_cert_load_private_key(name) : nullptr);
    unsigned char* der = nullptr;
    // With a null der, OpenSSL allocates the buffer and returns its length. Without a key der
    // stays null, which OPENSSL_free accepts.
    int n = key != nullptr ? i2d_PUBKEY(key.get(), &der) : -1;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    bool ok = n > 0 && EVP_Digest(der, static_cast<size_t>(n), md, &md_len, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    char hex[2 * EVP_MAX_MD_SIZE + 1] = {0};
    for (unsigned int i = 0; ok && i < md_len; i++) {
        // Each byte takes two digits and a terminator that the next byte overwrites: byte 5 fills
        // positions 10 and 11 and puts the terminator at 12. The 32 bytes of SHA-256 end at
        // position 64.
        std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    }
    return new_text(hex);
}
