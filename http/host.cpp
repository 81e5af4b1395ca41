/*
 * Holds the configuration of one host and answers lookups on it: names, bound addresses, document
 * root, path aliases, content types, options and one hook list per phase. keldon_host_new builds
 * the containers that the other functions rely on, and host_destroy releases them. Setters are
 * meant for the time before the host serves, as they take no lock. The exceptions are the options,
 * which are read and written atomically, and the aliases, which get a read-write lock once
 * keldon_host_share_aliases has been called. File paths are formed from the slash-trimmed root and
 * alias targets, so both mapping functions depend on that trimming.
 */
#include "http/host.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "http/detail/object.h"
#include "http/output.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

using keldon::detail::fail;
using keldon::detail::fail_null;
using keldon::detail::release;

namespace {

constexpr const char* kDefaultMime = "application/octet-stream";
// The host creates its child objects with this flag and releases them itself in host_destroy.
constexpr uint32_t kOwned = KELDON_OBJ_UNREGISTERED;

// Holds the host's alias lock, when it has one, for reading or writing.
class alias_guard {
public:
    // The pointer is read once and kept, so the destructor unlocks exactly what was locked here. A
    // null host or a host without a lock makes the guard do nothing.
    alias_guard(const keldon_host* h, bool write) noexcept : lock_(h != nullptr ? h->alias_lock : nullptr) {
        if (lock_ != nullptr) {
            write ? pthread_rwlock_wrlock(lock_) : pthread_rwlock_rdlock(lock_);
        }
    }
    ~alias_guard() {
        if (lock_ != nullptr) {
            pthread_rwlock_unlock(lock_);
        }
    }
    // A copied guard would unlock the same lock twice.
    alias_guard(const alias_guard&) = delete;
    alias_guard& operator=(const alias_guard&) = delete;

private:
    pthread_rwlock_t* lock_;
};

void host_destroy(keldon_object* obj) {
    auto* h = static_cast<keldon_host*>(obj);
    // The callback goes first, while every field of the host is still usable. Its pointer is
    // cleared before the call so that it cannot run a second time.
    if (h->destroy != nullptr) {
        keldon_host_destroy_fn routine = h->destroy;
        h->destroy = nullptr;
        routine(h);
    }
    // The lock must be destroyed before its memory goes back to the pool, and no thread may still
    // hold it or wait for it.
    if (h->alias_lock != nullptr) {
        pthread_rwlock_destroy(h->alias_lock);
        keldon_mempool_free(h->pool, h->alias_lock);
        h->alias_lock = nullptr;
    }
    release(h->names);
    for (keldon_hooks*& list : h->hooks) {
        release(list);
        list = nullptr;
    }
    release(h->bind);
    release(h->root);
    release(h->absolute_root);
    release(h->index_files);
    release(h->aliases);
    release(h->mime);
    release(h->default_mime);
    release(h->footer);
    release(h->display_name);
    h->names = nullptr;
    h->bind = nullptr;
    h->root = h->absolute_root = h->default_mime = h->footer = h->display_name = nullptr;
    h->index_files = nullptr;
    h->aliases = h->mime = nullptr;
}

// The children listed here and the hook lists are the same objects that host_destroy releases, so
// a new owned field belongs in both functions. tls and server appear in neither. The first refusal
// from the visitor ends the walk with 0.
int host_visit(void* obj, keldon_visitor* visitor) {
    auto* h = static_cast<keldon_host*>(obj);
    void* children[] = {h->names,   h->bind, h->root,         h->absolute_root, h->index_files,
                        h->aliases, h->mime, h->default_mime, h->footer,        h->display_name};
    for (void* c : children) {
        if (c != nullptr && !visitor->visit(c, visitor)) {
            return 0;
        }
    }
    for (keldon_hooks* list : h->hooks) {
        if (list != nullptr && !visitor->visit(list, visitor)) {
            return 0;
        }
    }
    return 1;
}

// Replaces (or creates) an owned string field of the host.
int set_text(keldon_host* h, keldon_string*& field, const char* text) noexcept {
    // An existing string is rewritten in place, so a pointer handed out earlier by a getter still
    // refers to the host's current text. Only a field that is still null gets a new object.
    if (field == nullptr) {
        field = keldon_string_new(h->pool, kOwned, text);
        return field != nullptr;
    }
    return keldon_string_set(field, text);
}

// Appends a copy of the text to one of the host's string arrays.
int append_copy(keldon_host* h, keldon_array* list, const char* text) noexcept {
    keldon_string* s = keldon_string_new(h->pool, kOwned, text);
    if (s == nullptr) {
        return 0;
    }
    // Once appended, the string belongs to the array, which was created with keldon_object_release
    // as its element callback. If the append fails, it still belongs to this function.
    if (!keldon_array_append(list, s)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(s);
        return 0;
    }
    return 1;
}

// Absolute form of a path without trailing "/" (the file-system root becomes "").
int absolute_without_slash(const char* path, keldon_string* out) noexcept {
    keldon_string_clear(out);
    if (!keldon_make_absolute_path(path, out)) {
        return 0;
    }
    // Callers append a path that begins with "/", so a slash left here would be doubled.
    // "/srv/www/" is cut to length 8, and "/" is cut to length 0, so that adding "/a" gives "/a".
    uint64_t n = out->length;
    while (n > 0 && out->data[n - 1] == '/') {
        n--;
    }
    return keldon_string_set_length(out, n);
}

// Addresses as the socket reports them: an IPv4 client on a dual-stack listener appears
// as ::ffff:a.b.c.d and must still match a host bound to a.b.c.d.
bool same_address(const keldon_ipaddr* a, const keldon_ipaddr* b) noexcept {
    if (keldon_ipaddr_equal(a, b)) {
        return true;
    }
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    auto mapped_v4 = [](const keldon_ipaddr* v6, const keldon_ipaddr* v4) {
        return v6->family == AF_INET6 && v4->family == AF_INET && std::memcmp(v6->bytes, kMapped, 12) == 0 &&
               std::memcmp(v6->bytes + 12, v4->bytes, 4) == 0;
    };
    // Tried both ways round, since either the bound address or the client-side one may be the
    // mapped form.
    return mapped_v4(a, b) || mapped_v4(b, a);
}

// Path-prefix compare without case: 0 equal, 1 prefix ends at a "/" boundary, -1 other.
int path_prefix(const keldon_string* prefix, const char* path) noexcept {
    // The alias goes first and the tested path second. For the prefix "/docs", "/DOCS" gives 0,
    // "/docs/a" gives 1 and "/docsx" gives -1.
    return keldon_string_compare(prefix, path, KELDON_CMP_PREFIX | KELDON_CMP_NOCASE);
}

keldon_strmap_entry* map_entry(const keldon_strmap* m, uint32_t i) noexcept {
    return static_cast<keldon_strmap_entry*>(keldon_vector_get(m->entries, i));
}

std::atomic_ref<uint32_t> options_of(const keldon_host* h) noexcept {
    // atomic_ref needs a non-const object even for a load, hence the cast. It lets the const
    // getters share this helper.
    return std::atomic_ref<uint32_t>(const_cast<keldon_host*>(h)->options);
}

}  // namespace

keldon_host* keldon_host_new(keldon_mempool* pool, uint32_t flags, const char* name, uint16_t port,
                             keldon_tls_ctx* tls, const char* root) noexcept {
    auto* h = keldon::detail::new_object<keldon_host>(pool, flags | KELDON_OBJ_OWN_MUTEX);
    if (h == nullptr) {
        return nullptr;
    }
    // Must come before the assignments below, which it would otherwise wipe out.
    keldon::detail::clear_body(h);
    h->tls = tls;
    h->port = port;
    h->send_server_header = 1;
    keldon_date_now(&h->created);
    // Nothing owned exists yet, so releasing the bare object is enough if this fails. From here
    // on, a release also runs host_destroy, and later failures need no cleanup of their own.
    if (!keldon_object_set_destructor(h, host_destroy, host_visit)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(h);
        return nullptr;
    }
    // The chain stops at the first failure, and ok then skips the remaining steps.
    bool ok =
        (h->names = keldon_array_new(pool, kOwned, keldon_object_release, nullptr)) != nullptr &&
        (h->bind = keldon_vector_new(pool, kOwned, sizeof(keldon_ipaddr), nullptr, nullptr)) != nullptr &&
        (h->index_files = keldon_array_new(pool, kOwned, keldon_object_release, nullptr)) != nullptr &&
        (h->aliases = keldon_strmap_new(pool, kOwned, 0)) != nullptr &&
        (h->mime = keldon_strmap_new(pool, kOwned, 0)) != nullptr &&
        (h->default_mime = keldon_string_new(pool, kOwned, kDefaultMime)) != nullptr;
    // Every index gets a list, including 8, which has no named phase. Adding and running hooks can
    // then index the array after a range check alone.
    for (int i = 0; ok && i < KELDON_HOST_PHASES; i++) {
        ok = (h->hooks[i] = keldon_hooks_new(pool, kOwned)) != nullptr;
    }
    // The result is a rank, and the first entry of a list has rank 0, so success is tested as >= 0
    // and not as non-zero. With KELDON_HOOK_LAST the chunk filter runs behind output hooks of
    // higher priority.
    ok = ok && keldon_hooks_add(h->hooks[KELDON_HPHASE_OUTPUT], nullptr, KELDON_HOOK_LAST,
                                keldon_response_chunk_filter) >= 0;
    ok = ok && (name == nullptr || keldon_host_add_name(h, name));
    ok = ok && (root == nullptr || keldon_host_set_root(h, root));
    if (!ok) {
        keldon::detail::error_keeper keep;
        keldon_object_release(h);
        return nullptr;
    }
    return h;
}

int keldon_host_add_hook(keldon_host* host, int phase, int32_t priority, keldon_hook_fn routine) noexcept {
    if (host == nullptr || phase < 0 || phase >= KELDON_HOST_PHASES) {
        return fail(EINVAL);
    }
    // Turns the rank into 1 or 0. A routine already present in the phase counts as success but
    // keeps its earlier priority. Hooks are added without a name, so none can be the target of a
    // run-after entry.
    return keldon_hooks_add(host->hooks[phase], nullptr, priority, routine) >= 0;
}

int keldon_host_run_hooks(keldon_host* host, int phase, void* first, void* second) noexcept {
    if (host == nullptr || phase < 0 || phase >= KELDON_HOST_PHASES) {
        keldon_error_set(EINVAL);
        // Failure is -1 here and not 0, matching keldon_hooks_run, whose other values come from
        // the hooks.
        return -1;
    }
    return keldon_hooks_run(host->hooks[phase], first, second);
}

int keldon_host_add_name(keldon_host* host, const char* name) noexcept {
    if (host == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    return append_copy(host, host->names, name);
}

keldon_array* keldon_host_get_names(keldon_host* host) noexcept {
    if (host == nullptr) {
        return fail_null<keldon_array>(EINVAL);
    }
    return host->names;
}

int keldon_host_add_address_text(keldon_host* host, const char* text) noexcept {
    if (host == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    keldon_ipaddr a{};
    // "*" stands for both families and adds two entries, the IPv6 any-address and the IPv4 one.
    if (std::strcmp(text, "*") == 0) {
        keldon_ipaddr v4{};
        keldon_ipaddr_set_v4(&v4, 0, 0, 0, 0);
        return keldon_ipaddr_parse(&a, "::0") && keldon_vector_append(host->bind, &a) &&
               keldon_vector_append(host->bind, &v4);
    }
    if (!keldon_ipaddr_parse(&a, text)) {
        return 0;
    }
    return keldon_vector_append(host->bind, &a);
}

int keldon_host_add_address(keldon_host* host, const keldon_ip* ip) noexcept {
    if (host == nullptr || ip == nullptr) {
        return fail(EINVAL);
    }
    return keldon_vector_append(host->bind, &ip->addr);
}

// A wildcard entry accepts everything, even a null address; other entries need a real address to
// compare with. A host with no bound address accepts nothing.
int keldon_bindlist_accepts(const keldon_host* host, const keldon_ipaddr* address) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    uint32_t n = keldon_vector_count(host->bind);
    for (uint32_t i = 0; i < n; i++) {
        auto* b = static_cast<const keldon_ipaddr*>(keldon_vector_get(host->bind, i));
        if (keldon_ipaddr_is_any(b) || (address != nullptr && same_address(b, address))) {
            return 1;
        }
    }
    return 0;
}

int keldon_host_set_root(keldon_host* host, const char* path) noexcept {
    if (host == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    // The root is kept in two forms: the text as given, and the absolute, slash-trimmed form that
    // keldon_host_map_root uses. The second string is created empty on the first call and reused
    // afterwards.
    if (host->absolute_root == nullptr) {
        host->absolute_root = keldon_string_new(host->pool, kOwned, nullptr);
        if (host->absolute_root == nullptr) {
            return 0;
        }
    }
    return set_text(host, host->root, path) && absolute_without_slash(path, host->absolute_root);
}

// Both forms are null until a root has been set. For the file-system root the absolute form is an
// empty string, which is not the same as having no root.
keldon_string* keldon_host_get_root(keldon_host* host, int absolute) noexcept {
    if (host == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    return absolute ? host->absolute_root : host->root;
}

int keldon_host_set_alias(keldon_host* host, const char* virtual_path, const char* real_path) noexcept {
    if (host == nullptr || virtual_path == nullptr || real_path == nullptr) {
        return fail(EINVAL);
    }
    if (std::strcmp(virtual_path, "/") == 0) {
        // The root is read without a lock: it cannot change while the host serves.
        return host->alias_lock != nullptr ? fail(EBUSY) : keldon_host_set_root(host, real_path);
    }
    keldon_string* real = keldon_string_new(host->pool, kOwned, nullptr);
    if (real == nullptr) {
        return 0;
    }
    // The target is resolved before the write lock is taken, so readers are not held up by that
    // work.
    int ok = absolute_without_slash(real_path, real);
    alias_guard lock(host, true);
    // The list stays ordered so that the first match is the most specific alias: a new
    // path goes in front of the first entry that is one of its prefixes.
    uint32_t n = keldon_strmap_count(host->aliases);
    uint32_t i = 0;
    // With "/a/b" and "/a" listed, "/a/b/c" meets its prefix "/a/b" at index 0 and is inserted
    // there. "/A" is no match for index 0 but equals index 1, so only that entry's value changes
    // and its name keeps the old spelling.
    for (; ok && i < n; i++) {
        int c = path_prefix(map_entry(host->aliases, i)->name, virtual_path);
        if (c == 0) {
            ok = keldon_strmap_set_value_at(host->aliases, i, keldon_string_cstr(real));
            break;
        }
        if (c == 1) {
            ok = keldon_strmap_insert(host->aliases, i, virtual_path, keldon_string_cstr(real));
            break;
        }
    }
    // Reaching n means the loop never broke off: no listed alias equals or covers the new path, so
    // the end of the list is a correct place for it.
    if (ok && i == n) {
        ok = keldon_strmap_add(host->aliases, virtual_path, keldon_string_cstr(real));
    }
    keldon::detail::error_keeper keep;
    // The map was given the text and not the string object, so real is released after success as
    // well.
    keldon_object_release(real);
    return ok;
}

// Returns the host's own map and takes no lock. Once the aliases are shared between threads,
// keldon_host_copy_aliases reads them under the lock.
keldon_strmap* keldon_host_get_aliases(keldon_host* host) noexcept {
    if (host == nullptr) {
        return fail_null<keldon_strmap>(EINVAL);
    }
    return host->aliases;
}

// Turns on locking for the alias functions. Call it before other threads use the host, because the
// alias_lock pointer is itself set without synchronisation. From then on the alias "/" is refused
// with EBUSY. A repeated call changes nothing and returns 1.
int keldon_host_share_aliases(keldon_host* host) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    if (host->alias_lock != nullptr) {
        return 1;
    }
    auto* lock = static_cast<pthread_rwlock_t*>(keldon_mempool_alloc(host->pool, sizeof(pthread_rwlock_t)));
    if (lock == nullptr) {
        return 0;
    }
    // pthread functions return the error number and do not set errno, so the value is passed on
    // directly.
    if (int e = pthread_rwlock_init(lock, nullptr); e != 0) {
        keldon_mempool_free(host->pool, lock);
        return fail(e);
    }
    host->alias_lock = lock;
    return 1;
}

int keldon_host_copy_aliases(keldon_host* host, keldon_strmap* out) noexcept {
    if (host == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    alias_guard lock(host, false);
    return keldon_strmap_add_all(out, host->aliases);
}

int keldon_host_map_alias(keldon_host* host, const char* path, const keldon_strmap* aliases,
                          keldon_string* file_path, keldon_string* virtual_path,
                          keldon_string* real_path) noexcept {
    if ((host == nullptr && aliases == nullptr) || path == nullptr || file_path == nullptr) {
        return fail(EINVAL);
    }
    // A list supplied by the caller replaces the host's and is read without a lock; host may then
    // be null. Such a list needs the same order, with more specific aliases first, because the
    // first match wins.
    alias_guard lock(aliases == nullptr ? host : nullptr, false);
    const keldon_strmap* list = aliases != nullptr ? aliases : host->aliases;
    uint32_t n = keldon_strmap_count(list);
    for (uint32_t i = 0; i < n; i++) {
        const keldon_strmap_entry* e = map_entry(list, i);
        if (path_prefix(e->name, path) < 0) {
            continue;
        }
        // The matched part of the path is as long as the alias name, even if its case differs.
        // With "/docs" mapped to "/srv/d", "/docs/a.txt" leaves "/a.txt" and gives "/srv/d/a.txt";
        // "/docs" alone leaves nothing and gives "/srv/d". path must not point into file_path,
        // which is overwritten first.
        const char* rest = path + e->name->length;
        if (!keldon_string_copy(file_path, e->value) || !keldon_string_append(file_path, rest)) {
            return 0;
        }
        if (virtual_path != nullptr && !keldon_string_copy(virtual_path, e->name)) {
            return 0;
        }
        if (real_path != nullptr && !keldon_string_copy(real_path, e->value)) {
            return 0;
        }
        return 1;
    }
    // No alias covers the path, and none of the output strings has been touched.
    return fail(ENOENT);
}

int keldon_host_map_root(keldon_host* host, const char* path, keldon_string* file_path) noexcept {
    if (host == nullptr || path == nullptr || file_path == nullptr) {
        return fail(EINVAL);
    }
    // The stored root has no trailing slash, so one is added only when path lacks it. With root
    // "/srv/www", both "a.html" and "/a.html" give "/srv/www/a.html".
    return keldon_string_copy(file_path, host->absolute_root) &&
           (path[0] == '/' || keldon_string_append(file_path, "/")) && keldon_string_append(file_path, path);
}

int keldon_host_add_index_file(keldon_host* host, const char* name) noexcept {
    if (host == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    return append_copy(host, host->index_files, name);
}

int keldon_host_add_mime_type(keldon_host* host, const char* extension, const char* type) noexcept {
    if (host == nullptr || extension == nullptr || type == nullptr) {
        return fail(EINVAL);
    }
    // Extensions are stored without the dot, since keldon_host_mime_for_path looks up the text
    // that follows it: "html", not ".html".
    return keldon_strmap_add(host->mime, extension, type);
}

int keldon_host_set_default_mime(keldon_host* host, const char* type) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    return set_text(host, host->default_mime, type != nullptr ? type : kDefaultMime);
}

// The returned text belongs to the host, so the caller must not free it. When nothing matches and
// use_default is 0, the result is null without an error being set.
const char* keldon_host_mime_for_extension(keldon_host* host, const char* extension,
                                           int use_default) noexcept {
    if (host == nullptr) {
        return fail_null<const char>(EINVAL);
    }
    if (extension != nullptr) {
        int32_t i = keldon_strmap_find(host->mime, extension, 0, 1);
        if (i >= 0) {
            return keldon_string_cstr(map_entry(host->mime, static_cast<uint32_t>(i))->value);
        }
    }
    return use_default ? keldon_string_cstr(host->default_mime) : nullptr;
}

const char* keldon_host_mime_for_path(keldon_host* host, const char* path, int use_default) noexcept {
    if (host == nullptr) {
        return fail_null<const char>(EINVAL);
    }
    const char* extension = nullptr;
    if (path != nullptr) {
        std::string_view p(path);
        size_t slash = p.rfind('/');
        size_t dot = p.rfind('.');
        // A dot counts only after the last slash. "/a.d/readme" has its dot at 2 and its slash at
        // 4, so it has no extension, while "/x/a.tar.gz" yields "gz". The extension points into
        // path and is not copied.
        if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
            extension = path + dot + 1;
        }
    }
    if (extension == nullptr) {
        return use_default ? keldon_string_cstr(host->default_mime) : nullptr;
    }
    return keldon_host_mime_for_extension(host, extension, use_default);
}

int keldon_host_set_options(keldon_host* host, uint32_t bits) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    // Replaces the whole set of bits, so a caller who wants to add one must combine it with the
    // current value. Relaxed order is enough to keep the word whole, but it publishes no other
    // data.
    options_of(host).store(bits, std::memory_order_relaxed);
    return 1;
}

// The wider result keeps -1 apart from every 32-bit value: with all bits set the result is
// 4294967295.
int64_t keldon_host_get_options(const keldon_host* host) noexcept {
    if (host == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    return options_of(host).load(std::memory_order_relaxed);
}

uint16_t keldon_host_get_port(const keldon_host* host) noexcept {
    return host != nullptr ? host->port : 0;
}

int keldon_host_is_secure(const keldon_host* host) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    uint32_t o = options_of(host).load(std::memory_order_relaxed);
    // Either option bit makes the host count as secure even while tls is null.
    return host->tls != nullptr || (o & (KELDON_HOST_TLS_NOT_SHAREABLE | KELDON_HOST_WAITING_CERT)) != 0;
}

int keldon_host_set_sni(keldon_host* host, int on) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    host->sni = on ? 1 : 0;
    return 1;
}

int keldon_host_set_http2(keldon_host* host, int on) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    // Stored inverted, so a zero field means that HTTP/2 is on.
    host->http2_off = on ? 0 : 1;
    return 1;
}

keldon_httpd* keldon_host_get_server(keldon_host* host) noexcept {
    if (host == nullptr) {
        return fail_null<keldon_httpd>(EINVAL);
    }
    // ENOENT tells a host without a server apart from a null host, which gives EINVAL.
    if (host->server == nullptr) {
        return fail_null<keldon_httpd>(ENOENT);
    }
    return host->server;
}

int keldon_host_set_display_name(keldon_host* host, const char* name) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    if (name == nullptr || name[0] == 0) {
        release(host->display_name);
        // Without this, the next set_text would write into the released string.
        host->display_name = nullptr;
        return 1;
    }
    return set_text(host, host->display_name, name);
}

keldon_string* keldon_host_get_display_name(keldon_host* host) noexcept {
    if (host == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    return host->display_name;
}

int keldon_host_set_page_footer(keldon_host* host, const char* html) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    // Only null removes the footer. An empty text is stored, and keldon_host_get_page_footer then
    // returns it instead of the server's footer.
    if (html == nullptr) {
        release(host->footer);
        host->footer = nullptr;
        return 1;
    }
    return set_text(host, host->footer, html);
}

keldon_string* keldon_host_get_page_footer(keldon_host* host) noexcept {
    if (host == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    // The host's own footer wins. A host with neither a footer nor a server returns null, with no
    // error set.
    if (host->footer != nullptr || host->server == nullptr) {
        return host->footer;
    }
    return keldon_httpd_get_page_footer(host->server);
}

int keldon_host_set_destroy_callback(keldon_host* host, keldon_host_destroy_fn routine) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    // Replaces any earlier callback, and null removes it. host_destroy calls it with the host
    // before releasing anything.
    host->destroy = routine;
    return 1;
}
