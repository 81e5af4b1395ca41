/*
 * Gathers the routines the server's parts share: path scopes, password digests, file ownership,
 * privileges, port search, the redirect to the secure port, and small text parsers. Several work
 * in pairs through shared state or a shared format. The owner stored by keldon_file_owner_set is
 * applied later to files and folders created here, so it has to be set before they are made.
 * keldon_credentials_check recomputes the digest that keldon_credentials_hash stores.
 * keldon_priv_raise and keldon_priv_drop switch back and forth, while keldon_priv_give_up is
 * final. Scopes and redirects match paths through the same callback.
 */
#include "server/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "http/host.h"
#include "http/ip.h"
#include "http/request.h"
#include "http/response.h"
#include "http/socket.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/inflate.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"
#include "runtime/xml.h"
#include "server/config.h"
#include "server/errors.h"

namespace {

using keldon::detail::fail;
using keldon::detail::fail_null;
using keldon::detail::held;

// Overwrites a scratch string that held a secret and empties it.
void wipe(keldon_string* s) noexcept {
    if (s != nullptr && s->data != nullptr) {
        // Writing through a volatile pointer keeps the compiler from dropping stores to memory
        // that is about to be freed. The loop covers the capacity, not the length, because an
        // earlier and longer text may have left bytes past the current end.
        volatile char* p = s->data;
        for (uint64_t i = 0; i < s->capacity; ++i) {
            p[i] = 0;
        }
    }
    keldon_string_clear(s);
}

// ASCII letters only, so the stored form does not depend on a locale.
void upper_ascii(char* bytes, uint64_t count) noexcept {
    for (uint64_t i = 0; i < count; ++i) {
        if (bytes[i] >= 'a' && bytes[i] <= 'z') {
            bytes[i] = static_cast<char>(bytes[i] - 'a' + 'A');
        }
    }
}

// Reads exactly n bytes of both texts, so the caller must have checked that both are that long.
// With fold, only ASCII letters lose their case; bytes from 128 up have to be equal as they stand.
bool equal_login(const char* a, const char* b, uint64_t n, bool fold) noexcept {
    for (uint64_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (fold) {
            x = (x >= 'a' && x <= 'z') ? static_cast<unsigned char>(x - 32) : x;
            y = (y >= 'a' && y <= 'z') ? static_cast<unsigned char>(y - 32) : y;
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Compares 32 hex digits without regard to case and without branching on their values,
// so the time taken tells nothing about how much of a digest was right.
bool digest_equal(const char* computed, std::string_view stored) noexcept {
    constexpr size_t kDigits = 32;
    // A stored text of the wrong length fails from the start, yet the loop still runs all 32
    // rounds. The computed digest must have 32 readable bytes.
    unsigned diff = stored.size() == kDigits ? 0u : 1u;
    for (size_t i = 0; i < kDigits; ++i) {
        unsigned a = static_cast<unsigned char>(computed[i]);
        unsigned b = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0u;
        // Sets the 0x20 bit of A..F (and of a..f, which has it already).
        a |= static_cast<unsigned>((a - 'A') <= 'F' - 'A') << 5;
        // The subtraction is unsigned, so a digit such as '5' (53 - 65) wraps to a huge value and
        // fails the test, leaving it unchanged. For 'B', 66 - 65 = 1 passes, and 66 | 32 = 98 is
        // 'b'.
        b |= static_cast<unsigned>((b - 'A') <= 'F' - 'A') << 5;
        // Differences pile up in diff instead of ending the loop, so it is zero only if each of
        // the 32 pairs agreed.
        diff |= a ^ b;
    }
    return diff == 0;
}

// Appends the MD5 hex digest of the base64 text of bytes to out; work is scratch space.
int digest_of(keldon_string* out, keldon_string* work, const char* bytes, uint64_t count) noexcept {
    // Both strings lose what they held, so neither may own the input bytes. The base64 text stays
    // in work afterwards, and wiping it is left to the caller.
    keldon_string_clear(work);
    keldon_string_clear(out);
    if (!keldon_string_base64_encode(work, bytes, count, 1, 0, 0)) {
        return 0;
    }
    return keldon_string_md5_hex(out, work);
}

// -1 in either one means "leave that id alone", which is also how fchown reads it.
std::atomic<int32_t> g_owner_uid{-1};
std::atomic<int32_t> g_owner_gid{-1};

// Any of these flags makes keldon_file_open_chown try an exclusive create first.
constexpr uint32_t kCreatingFlags = KELDON_FILE_CREATE | KELDON_FILE_APPEND | KELDON_FILE_EXCLUSIVE;

constexpr const char* kUpdatePath = "/keldonws/checkupdates/?v=Q5&iv=2.16.20.1&opsys=macos";

// A fixed set of characters, so that the result does not depend on the locale as isspace does.
bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// ---- path scopes and list-search callbacks ---------------------------------------------

int keldon_scope_read(keldon_conf_cursor* cursor, keldon_array* deny, keldon_array* allow,
                      int32_t* order) noexcept {
    if (cursor == nullptr || deny == nullptr || allow == nullptr || order == nullptr) {
        return fail(EINVAL);
    }
    // Without a scope section this is a success that leaves both lists and the order as the caller
    // set them, so the caller has to give them starting values.
    if (!keldon_conf_enter_existing(cursor, "scope", 0)) {
        return 1;
    }
    // One list at a time: allow first, and deny only when allow was read whole.
    auto read_list = [cursor](const char* section, keldon_array* list) -> int {
        int ok = 1;
        // Each enter here is matched by a leave on the failure path too; otherwise the cursor
        // would stay inside the section for whoever uses it next.
        keldon_conf_enter(cursor, section, 0);
        // Reads path 0, 1, 2 and so on, and ends at the first number that is missing or at the
        // first failure.
        for (int32_t i = 0; ok && keldon_conf_enter_existing(cursor, "path", i); ++i) {
            keldon_string* value = nullptr;
            keldon_conf_get_vpath(cursor, nullptr, &value, nullptr);
            if (value != nullptr && keldon_string_length(value) > 0) {
                // The array receives a copy made in its own pool, because the value read from the
                // configuration is released a few lines below. Empty values are skipped.
                keldon_string* copy =
                    keldon_string_new(list->pool, KELDON_OBJ_UNREGISTERED, keldon_string_cstr(value));
                if (copy == nullptr || !keldon_array_append(list, copy)) {
                    // Releasing the orphaned copy must not replace the error of the failed copy or
                    // append.
                    keldon::detail::error_keeper keep;
                    if (copy != nullptr) {
                        keldon_object_release(copy);
                    }
                    ok = 0;
                }
            }
            if (value != nullptr) {
                keldon_object_release(value);
            }
            keldon_conf_leave(cursor);
        }
        keldon_conf_leave(cursor);
        return ok;
    };
    int ok = read_list("allow", allow) && read_list("deny", deny);
    if (ok) {
        // The order is read only after both lists succeeded, with KELDON_SCOPE_ORDER_AD as the
        // default.
        ok = keldon_conf_get_order(cursor, "order", order, KELDON_SCOPE_ORDER_AD, KELDON_SEVERITY_ERROR);
    }
    keldon_conf_leave(cursor);
    return ok;
}

// The order settles two cases: a path on both lists and a path on neither. Under
// KELDON_SCOPE_ORDER_DA both are allowed, since only "denied and not allowed" refuses. Under any
// other value both are refused, since the path needs an allow match and no deny match. A null list
// matches nothing.
int keldon_scope_is_path_allowed(const keldon_string* path, const keldon_array* deny,
                                 const keldon_array* allow, int32_t order) noexcept {
    auto matches = [path](const keldon_array* list) {
        return list != nullptr &&
               keldon_array_find(list, keldon_path_match_prefix, path, KELDON_PATH_MATCH_FLAGS) >= 0;
    };
    bool allowed = matches(allow);
    bool denied = matches(deny);
    if (order == KELDON_SCOPE_ORDER_DA) {
        return (allowed || !denied) ? 1 : 0;
    }
    return (allowed && !denied) ? 1 : 0;
}

// A callback for keldon_array_find, which takes 0 as "found". The list element is the left operand
// of the comparison; results 0 and 1 both count as a match, and any other result, negative ones
// included, does not.
int keldon_path_match_prefix(void* pattern, const void* path, uintptr_t flags) noexcept {
    int r =
        keldon_string_compare_string(static_cast<const keldon_string*>(pattern),
                                     static_cast<const keldon_string*>(path), static_cast<uint32_t>(flags));
    return (r == 0 || r == 1) ? 0 : 1;
}

// Turns the yes/no answer of the range test around, because the search expects 0 for a match.
int keldon_ip_match_cb(void* range, const void* address, uintptr_t) noexcept {
    return keldon_iprange_contains(static_cast<const keldon_iprange*>(range),
                                   static_cast<const keldon_ip*>(address))
               ? 0
               : 1;
}

// ---- stored passwords --------------------------------------------------------------------

keldon_string* keldon_credentials_hash(const char* login, int case_sensitive, const char* password) noexcept {
    if (login == nullptr || password == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    // The digest is taken over "login:password". For login "bob" without case sensitivity and
    // password "Xy", the text is "BOB:Xy"; its base64 form is then hashed with MD5.
    held<keldon_string> text(keldon_string_create(nullptr));
    held<keldon_string> work(keldon_string_create(nullptr));
    // Not put in a holder, because it becomes the result; each failure path below therefore has to
    // release it by hand.
    keldon_string* out = keldon_string_create(nullptr);
    if (text.p == nullptr || work.p == nullptr || out == nullptr) {
        if (out != nullptr) {
            keldon_object_release(out);
        }
        return nullptr;
    }
    int ok = keldon_string_append_utf8_as_latin1(text.p, login, std::strlen(login), 0, '?');
    // Must come before the colon and the password are appended: at this point the string holds
    // only the login, so the password keeps its case.
    if (ok && !case_sensitive) {
        upper_ascii(text.p->data, keldon_string_length(text.p));
    }
    ok = ok && keldon_string_append(text.p, ":") &&
         keldon_string_append_utf8_as_latin1(text.p, password, std::strlen(password), 0, '?') &&
         digest_of(out, work.p, keldon_string_cstr(text.p), keldon_string_length(text.p));
    // Wiped before the result is looked at, so a failure leaves no plain password in the scratch
    // strings either.
    wipe(text.p);
    wipe(work.p);
    if (!ok) {
        keldon_object_release(out);
        return nullptr;
    }
    return out;
}

// The presented text is the whole "login:password" string. The login is compared first, then the
// digest of the full text against the stored one. The presented string must not be one of the work
// strings, because they are cleared before it is read.
int keldon_credentials_check(const char* login, const char* stored, int case_sensitive,
                             const keldon_string* presented, keldon_string* work1,
                             keldon_string* work2) noexcept {
    if (login == nullptr || stored == nullptr || presented == nullptr) {
        return fail(EINVAL);
    }
    uint64_t n = std::strlen(login);
    uint64_t length = keldon_string_length(presented);
    const char* bytes = keldon_string_cstr(presented);
    bool fold = !case_sensitive;
    // Checks only that the text begins with the login, not that a colon follows. For login "bob",
    // "bobby:x" gets past this point, and the digest of the full text then decides.
    bool matched = length >= n && equal_login(bytes, login, n, fold);
    if (!matched) {
        // The configured login is UTF-8; its presented text may be the Latin-1 form (the
        // browser's, or the caller's second try), which is shorter when the login holds
        // letters beyond ASCII.
        held<keldon_string> latin1(keldon_string_create(nullptr));
        if (latin1.p != nullptr && keldon_string_append_utf8_as_latin1(latin1.p, login, n, 0, '?')) {
            // From here on n counts the bytes of the Latin-1 form, since the upper-casing further
            // down must cover the login exactly as it was presented.
            n = keldon_string_length(latin1.p);
            matched = length >= n && equal_login(bytes, keldon_string_cstr(latin1.p), n, fold);
        }
    }
    if (!matched) {
        // Another user's login is an ordinary "no", so the last error is cleared to tell it from a
        // failure.
        keldon_error_set(0);
        return 0;
    }
    // These own only the scratch strings created here. Strings passed in by the caller are used
    // and wiped but not released.
    held<keldon_string> own1;
    held<keldon_string> own2;
    if (work1 == nullptr) {
        own1.p = work1 = keldon_string_create(nullptr);
    }
    if (work2 == nullptr) {
        own2.p = work2 = keldon_string_create(nullptr);
    }
    if (work1 == nullptr || work2 == nullptr) {
        return 0;
    }
    std::string_view hash(stored);
    // work2 receives the digest; work1 the base64 text, then the upper-cased copy.
    int ok = digest_of(work2, work1, bytes, length);
    // The first try hashes the text as presented, which matches a digest stored for exactly this
    // spelling of the login.
    bool match = ok && digest_equal(keldon_string_cstr(work2), hash);
    // The second try repeats it with the login in upper case, the form keldon_credentials_hash
    // uses without case sensitivity. Only the first n bytes change: "bob:Xy" with n = 3 becomes
    // "BOB:Xy".
    if (ok && !match && !case_sensitive) {
        keldon_string_clear(work1);
        ok = keldon_string_append_bytes(work1, bytes, length);
        if (ok) {
            upper_ascii(work1->data, n);
            // A third string is needed, because work1 holds the input of the encoding and work2
            // receives the digest.
            held<keldon_string> encoded(keldon_string_create(nullptr));
            ok = encoded.p != nullptr && keldon_string_base64_encode(encoded.p, work1->data, length, 1, 0, 0);
            keldon_string_clear(work2);
            ok = ok && keldon_string_md5_hex(work2, encoded.p);
            match = ok && digest_equal(keldon_string_cstr(work2), hash);
            wipe(encoded.p);
        }
    }
    wipe(work1);
    wipe(work2);
    return match ? 1 : 0;
}

// ---- files and privileges ----------------------------------------------------------------

void keldon_file_owner_set(int32_t uid, int32_t gid) noexcept {
    g_owner_uid.store(uid);
    g_owner_gid.store(gid);
}

void keldon_file_owner_get(int32_t* uid, int32_t* gid) noexcept {
    if (uid != nullptr) {
        *uid = g_owner_uid.load();
    }
    if (gid != nullptr) {
        *gid = g_owner_gid.load();
    }
}

// Gives the configured owner only to a file that this call created. With tolerate set, a failed
// change of owner is accepted and the file is returned anyway.
keldon_file* keldon_file_open_chown(keldon_mempool* pool, const char* path, uint32_t open_flags,
                                    uint32_t obj_flags, int tolerate) noexcept {
    if (path == nullptr) {
        return fail_null<keldon_file>(EINVAL);
    }
    keldon_file* file = nullptr;
    bool created = false;
    if (open_flags & kCreatingFlags) {
        // An exclusive create tells for certain whether this call made the file. A file
        // that is there already is opened as asked (still refusing a symbolic link) and
        // keeps its owner.
        file = keldon_file_open_in(pool, path, open_flags | KELDON_FILE_EXCLUSIVE, obj_flags);
        created = file != nullptr;
        // Only "exists already" leads to a second attempt, and only if the caller did not ask for
        // an exclusive create; any other failure is final.
        if (file == nullptr && keldon_error_get() == EEXIST && !(open_flags & KELDON_FILE_EXCLUSIVE)) {
            file = keldon_file_open_in(pool, path, open_flags, obj_flags);
        }
    } else {
        file = keldon_file_open_in(pool, path, open_flags, obj_flags);
    }
    if (file == nullptr) {
        return nullptr;
    }
    int32_t uid = g_owner_uid.load();
    int32_t gid = g_owner_gid.load();
    // With both ids at -1 there is nothing to change. If just one is -1, fchown leaves that one as
    // it is.
    if (created && (uid != -1 || gid != -1) &&
        ::fchown(file->fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0 && !tolerate) {
        // Saved first, because the release and the unlink may both overwrite errno.
        int err = errno;
        keldon_object_release(file);
        // Left behind, the file would be found existing next time and used with the
        // wrong owner.
        ::unlink(path);
        keldon_error_set(err);
        return nullptr;
    }
    return file;
}

keldon_file* keldon_file_open_owned(keldon_mempool* pool, const char* path, uint32_t open_flags,
                                    uint32_t obj_flags) noexcept {
    // The strict form: if the owner cannot be set, the open fails.
    return keldon_file_open_chown(pool, path, open_flags, obj_flags, 0);
}

int keldon_make_parent_folders(const char* path_text) noexcept {
    if (path_text == nullptr) {
        return fail(EINVAL);
    }
    std::string path;
    try {
        path = path_text;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
    // The search starts at 1 to skip a leading slash. The part after the last slash is not
    // created: "/a/b/c.log" makes "/a" and then "/a/b".
    size_t slash = path.find('/', 1);
    while (slash != std::string::npos) {
        std::string folder = path.substr(0, slash);
        // Only a folder made by this call gets the configured owner; one that was there already
        // (EEXIST) is passed over unchanged.
        if (!folder.empty() && ::mkdir(folder.c_str(), 0750) == 0) {
            int32_t uid = -1, gid = -1;
            keldon_file_owner_get(&uid, &gid);
            if (uid != -1 || gid != -1) {
                // The owner is changed through a descriptor opened without following a link in the
                // last component, so the change reaches a real directory and not the target of a
                // link.
                int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                bool owned = fd >= 0 && ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0;
                if (fd >= 0) {
                    ::close(fd);
                }
                if (!owned) {
                    return fail(EPERM);
                }
            }
        } else if (!folder.empty() && errno != EEXIST) {
            return fail(errno);
        }
        slash = path.find('/', slash + 1);
    }
    return 1;
}

int keldon_priv_raise() noexcept {
    if (::geteuid() == 0) {
        return 1;
    }
    // Raising is an attempt that may well fail, so errno is put back and the caller's earlier
    // error survives. No error is set for the result 0.
    int saved = errno;
    int ok = ::seteuid(0) == 0 && ::geteuid() == 0;
    errno = saved;
    return ok ? 1 : 0;
}

int keldon_priv_drop() noexcept {
    // Already running without root counts as success, so repeated calls do no harm.
    if (::geteuid() != 0) {
        return 1;
    }
    uid_t real = ::getuid();
    // When root itself started the program there is no lesser user to return to; the process stays
    // root and the result is still 1.
    if (real == 0) {
        return 1;
    }
    // Changes the effective id only. The saved id stays root in a set-user-ID program, which is
    // what lets keldon_priv_raise come back.
    if (::seteuid(real) != 0) {
        return fail(errno);
    }
    return ::geteuid() == real ? 1 : fail(EPERM);
}

int keldon_priv_give_up() noexcept {
    uid_t real = ::getuid();
    // Started by root, the process has no borrowed rights to give up, so nothing changes.
    if (real == 0) {
        return 1;
    }
    gid_t group = ::getgid();
    // Sets the real, effective and saved ids together; a saved id left at the owner's value would
    // let the process switch back.
    if (::setresgid(group, group, group) != 0 || ::setresuid(real, real, real) != 0) {
        return fail(errno);
    }
    // The ids are read back and compared, so success is reported from what the system holds and
    // not just from the calls' results.
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0) {
        return fail(errno);
    }
    // A process that can become root again has not given it up.
    if (r != real || e != real || s != real || rg != group || eg != group || sg != group ||
        ::seteuid(0) == 0) {
        return fail(EPERM);
    }
    return 1;
}

// ---- server ------------------------------------------------------------------------------

int keldon_find_free_port(uint32_t first, uint32_t last, uint32_t excluded, uint32_t* port) noexcept {
    if (port == nullptr || first > last || last > 65535) {
        return fail(EINVAL);
    }
    // On entry *port is where the search begins; a value outside the range means the first port.
    uint32_t current = (*port < first || *port > last) ? first : *port;
    uint32_t start = current;
    // On the heap: a search over many ports must not grow a pool that gives nothing back.
    held<keldon_socket> sock(keldon_socket_new(nullptr, KELDON_OBJ_UNREGISTERED));
    if (sock.p == nullptr) {
        return 0;
    }
    keldon_ipaddr any;
    keldon_ipaddr_set_v4(&any, 0, 0, 0, 0);
    // Goes once around the range. With 8000 to 8003 and a start at 8002 it tries 8002, 8003, 8000
    // and 8001, then stops on meeting 8002 again.
    do {
        // Port 0 is skipped because binding to it asks the system to pick some port, which says
        // nothing about a port in the range.
        if (current != excluded && current != 0) {
            *port = current;
            bool ok = keldon_socket_bind(sock.p, &any, static_cast<uint16_t>(current)) &&
                      keldon_socket_listen(sock.p);
            // Closed after each try, successful or not, so the same object serves the next one.
            // The port found is therefore free but not reserved, and another process may take it
            // before the caller binds it.
            keldon_socket_close(sock.p);
            if (ok) {
                keldon_error_set(0);
                return 1;
            }
        }
        current = current >= last ? first : current + 1;
    } while (current != start);
    // By now *port has been overwritten with the last port tried, so callers must not use it after
    // a failure.
    return fail(EADDRINUSE);
}

namespace {

// The name the secure target is built on: the client's Host name when it names the selected
// host (a host without names answers to every name), else the host's first name without
// wildcards. A Host header that names no host never goes into the Location. Empty when
// there is none.
std::string redirect_host_name(keldon_request* request, const char* asked) noexcept {
    try {
        keldon_host* h = keldon_request_host(request);
        // With no host selected the count is 0, and the name asked for is used as it is.
        uint32_t n = h != nullptr ? keldon_array_count(h->names) : 0;
        const char* plain = nullptr;
        for (uint32_t i = 0; i < n; ++i) {
            auto* pattern = static_cast<const keldon_string*>(keldon_array_get(h->names, i));
            const char* text = pattern != nullptr ? keldon_string_cstr(pattern) : nullptr;
            if (text == nullptr || *text == 0) {
                continue;
            }
            if (keldon_wildcard_matches(text, asked, 1)) {
                return asked;
            }
            // Remembers the first plain name but keeps looking, because a later name may still
            // match what the client asked for.
            if (plain == nullptr && !keldon_wildcard_has_special(text)) {
                plain = text;
            }
        }
        if (plain != nullptr) {
            return plain;
        }
        // A host without names answers every name, so the client's name is its own.
        return n == 0 ? std::string(asked) : std::string();
    } catch (...) {
        // Running out of memory gives an empty name, which the caller answers with 403.
        return {};
    }
}

}  // namespace

int keldon_https_redirect(keldon_request* request, uint32_t secure_port, const keldon_array* paths) noexcept {
    if (request == nullptr) {
        return 1;
    }
    held<keldon_string> path(keldon_request_decoded_path(request));
    // Requests that are already secure go on untouched, which also keeps the redirect from sending
    // them round in a circle. So do requests when no secure port is configured.
    if (path.p == nullptr || keldon_string_length(path.p) == 0 || keldon_request_is_secure(request) ||
        secure_port == 0) {
        return 1;
    }
    // A null list redirects each path; a list limits the redirect to paths that match one of its
    // entries.
    if (paths != nullptr &&
        keldon_array_find(paths, keldon_path_match_prefix, path.p, KELDON_PATH_MATCH_FLAGS) < 0) {
        return 1;
    }
    held<keldon_string> host(keldon_request_host_name(request));
    if (host.p == nullptr || keldon_string_length(host.p) == 0) {
        // Without a Host name no target can be built. The status is set, but the result is 1, as
        // when nothing had to be done.
        keldon_request_set_status(request, 403);
        return 1;
    }
    std::string name = redirect_host_name(request, keldon_string_cstr(host.p));
    if (name.empty()) {
        keldon_request_set_status(request, 403);
        return 1;
    }
    held<keldon_string> target(keldon_string_create("https://"));
    bool ok = target.p != nullptr && keldon_string_append(target.p, name.c_str());
    // 443 is the default port of https and is left out of the target; port 8443 adds ":8443".
    if (ok && secure_port != 443) {
        char digits[16];
        std::snprintf(digits, sizeof digits, ":%u", secure_port);
        ok = keldon_string_append(target.p, digits);
    }
    // The target is made from the cleaned path, encoded again, so that the secure side
    // sees the path that every rule here saw; the query goes as first received.
    ok = ok && keldon_string_url_encode(target.p, path.p);
    if (ok && request->first_uri != nullptr) {
        // The copy starts at the '?' itself, so path "/docs" with a first URI of "/docs?x=1" ends
        // in "/docs?x=1". Without a '?' nothing is added.
        int64_t q = keldon_string_find_char(request->first_uri, 0, '?', 0);
        if (q >= 0) {
            ok =
                keldon_string_append_sub(target.p, request->first_uri, static_cast<uint64_t>(q), KELDON_NPOS);
        }
    }
    // A failure in any earlier step arrives here through ok and becomes a 500. Either way the
    // result is 3, which tells the caller that the request has been answered.
    if (!ok || !keldon_response_redirect(request, keldon_string_cstr(target.p), 0, 1, 0)) {
        keldon_request_set_status(request, 500);
    }
    return 3;
}

keldon_string* keldon_update_check_url() noexcept {
    keldon_string* s = keldon_string_create("https://");
    if (s != nullptr &&
        (!keldon_string_append(s, KELDON_SITE_HOST) || !keldon_string_append(s, kUpdatePath))) {
        // Keeps the error of the failed append while the half-built string is released.
        keldon::detail::error_keeper keep;
        keldon_object_release(s);
        return nullptr;
    }
    return s;
}

// ---- subrequest writers ----------------------------------------------------------------------

int keldon_subreq_noop(keldon_request*, uintptr_t) noexcept {
    // Reports success and leaves the parent request as it was.
    return 1;
}

int keldon_subreq_pass_status(keldon_request* request, uintptr_t) noexcept {
    if (request == nullptr || request->parent == nullptr) {
        return 1;
    }
    // The parent takes over the subrequest's status as well as its headers;
    // keldon_subreq_pass_headers leaves the status alone.
    keldon_request_set_status(request->parent, static_cast<uint32_t>(keldon_request_status(request)));
    return keldon_response_copy_headers(request->parent, request);
}

int keldon_subreq_pass_headers(keldon_request* request, uintptr_t) noexcept {
    if (request == nullptr || request->parent == nullptr) {
        return 1;
    }
    return keldon_response_copy_headers(request->parent, request);
}

int keldon_subreq_pass_body(keldon_request* request, const void* bytes, uint64_t length) noexcept {
    if (request == nullptr || request->parent == nullptr) {
        return 1;
    }
    // Body bytes go straight into the parent's response, and the write's result is handed back to
    // the subrequest.
    return keldon_response_write(request->parent, bytes, length);
}

int keldon_subreq_discard_body(keldon_request*, const void*, uint64_t) noexcept {
    // Success is reported for bytes that are thrown away, so the subrequest sees no write error.
    return 1;
}

// ---- text and data -----------------------------------------------------------------------

int keldon_buffer_read_line(const char** position, uint64_t* remaining, char* line, uint32_t size) noexcept {
    if (position == nullptr || remaining == nullptr || line == nullptr || size == 0 ||
        (*position == nullptr && *remaining > 0)) {
        return fail(EINVAL);
    }
    // The end of the input gives 0 with an empty line, while an empty line inside the input gives
    // 1.
    if (*remaining == 0) {
        line[0] = 0;
        return 0;
    }
    // The scan moves a copy; the caller's position and remaining count are updated together at the
    // end, so the next call starts right after this line.
    const char* p = *position;
    const char* end = p + *remaining;
    uint32_t n = 0;
    // One byte of the buffer is kept back for the closing zero.
    while (p < end && *p != '\n' && *p != '\r' && n < size - 1) {
        line[n++] = *p++;
    }
    if (p < end && (*p == '\n' || *p == '\r')) {
        // Takes a single terminator byte, so "ab\r\ncd" yields "ab", then an empty line for the
        // '\n', then "cd".
        ++p;
    } else if (p < end) {
        // The buffer filled up: the rest of this line is dropped with its terminator.
        while (p < end && *p != '\n' && *p != '\r') {
            ++p;
        }
        if (p < end) {
            ++p;
        }
    }
    line[n] = 0;
    // A '#' opens a comment at the start of the line or after white space: "port 80 # web" becomes
    // "port 80 ", while "a#b" stays whole.
    if (char* hash = static_cast<char*>(std::memchr(line, '#', n))) {
        if (hash == line || is_space(hash[-1])) {
            *hash = 0;
        }
    }
    *remaining -= static_cast<uint64_t>(p - *position);
    *position = p;
    return 1;
}

int keldon_embedded_text_load(keldon_xmlparser* parser, const void* data, uint32_t stored_size) noexcept {
    if (parser == nullptr || data == nullptr) {
        return fail(EINVAL);
    }
    // A stored size of 0 marks plain text ending in a zero byte; any other size is the length of a
    // zlib-compressed block.
    if (stored_size == 0) {
        const char* text = static_cast<const char*>(data);
        size_t n = std::strlen(text);
        // An empty piece would finish the document; the caller does that.
        return n == 0 ? 1 : keldon_xmlparser_feed(parser, text, n);
    }
    uint32_t size = 0;
    void* block = keldon_inflate_zlib(nullptr, data, stored_size, &size);
    if (block == nullptr) {
        // No block and no error means that the data unpacked to nothing, which counts as success.
        return keldon_error_get() == 0 ? 1 : 0;
    }
    int ok = keldon_xmlparser_feed(parser, static_cast<const char*>(block), size);
    // Protects the parser's error while the unpacked text is overwritten and freed.
    keldon::detail::error_keeper keep;
    volatile char* p = static_cast<char*>(block);
    for (uint32_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
    keldon_mempool_free(nullptr, block);
    return ok;
}

keldon_string* keldon_node_name_base(keldon_string* name) noexcept {
    if (name == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    int64_t at = keldon_string_find_char(name, 0, '@', 0);
    if (at < 0) {
        // "server" has no '@' and comes back as the same object with one more reference, whereas
        // "host@2" gives a new string "host". Either way the caller has one reference to release.
        return keldon_object_retain(name) ? name : nullptr;
    }
    return keldon_string_create_sub(name, 0, static_cast<uint32_t>(at));
}

int32_t keldon_node_name_index(const keldon_string* name) noexcept {
    const char* text = keldon_string_cstr(name);
    const char* at = std::strrchr(text, '@');
    // A name without a number means the first element: "host" gives 0, "host@12" gives 12, and
    // "host@" also gives 0.
    if (at == nullptr) {
        return 0;
    }
    const char* p = at + 1;
    // Any negative number becomes -1, whatever its digits.
    if (*p == '-') {
        return -1;
    }
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however many digits
        // follow; "2147483648" already gives INT32_MAX.
        if (value > INT32_MAX) {
            return INT32_MAX;
        }
    }
    return static_cast<int32_t>(value);
}

// ---- platform lists ------------------------------------------------------------------------

keldon_vector* keldon_aspnet_version_list() noexcept {
    // Null with the error cleared stands for "none on this platform", as opposed to a failure.
    keldon_error_set(0);
    return nullptr;
}

keldon_vector* keldon_dotnet_version_list() noexcept {
    // The same convention as in keldon_aspnet_version_list: null without an error.
    keldon_error_set(0);
    return nullptr;
}

// Orders by major number, then minor, then is64, with a negative, zero or positive result as qsort
// expects. Both pointers must be valid.
int keldon_version_compare(const void* a, const void* b) noexcept {
    const auto* x = static_cast<const keldon_platform_version*>(a);
    const auto* y = static_cast<const keldon_platform_version*>(b);
    if (x->major != y->major) {
        return static_cast<int32_t>(x->major - y->major);
    }
    if (x->minor != y->minor) {
        return static_cast<int32_t>(x->minor - y->minor);
    }
    // With the first two equal, is64 of 0 sorts before 1: 0 - 1 wraps to 4294967295, which reads
    // as -1 when converted to a signed value.
    return static_cast<int32_t>(static_cast<uint32_t>(x->is64) - static_cast<uint32_t>(y->is64));
}
