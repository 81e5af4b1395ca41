#include "http/detail/file_cache.h"

#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace keldon::detail {

namespace {

struct entry {
    file_bytes bytes;
    uint64_t size;
    uint64_t mtime;
    uint64_t ctime;
    std::list<std::string>::iterator order;
};

// Looked up by the request's path as it is, without a copy.
struct path_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using file_map = std::unordered_map<std::string, entry, path_hash, std::equal_to<>>;

// Readers share the lock: a hit only copies the shared pointer.
struct cache {
    std::shared_mutex lock;
    file_map files;
    std::list<std::string> order;  // oldest kept first: the first to go when room is needed
    uint64_t bytes = 0;
};

// Never destroyed: threads still sending a file while the process exits may look it up.
cache& the_cache() noexcept {
    static cache* const c = new cache;
    return *c;
}

bool same_status(const entry& e, const keldon_fileinfo_record& s) noexcept {
    return e.size == s.size && e.mtime == s.mtime && e.ctime == s.ctime;
}

// Under the write lock.
void drop(cache& c, file_map::iterator it) noexcept {
    c.bytes -= it->second.size;
    c.order.erase(it->second.order);
    c.files.erase(it);
}

}  // namespace

file_bytes cached_file(std::string_view path, const keldon_fileinfo_record& status) noexcept {
    if (status.size > kCachedFileMax) {
        return nullptr;
    }
    cache& c = the_cache();
    try {
        std::shared_lock hold(c.lock);
        auto it = c.files.find(path);
        if (it != c.files.end() && same_status(it->second, status)) {
            return it->second.bytes;
        }
    } catch (...) {
    }
    return nullptr;
}

file_bytes keep_file(std::string_view path, const keldon_fileinfo_record& status,
                     std::string bytes) noexcept {
    file_bytes shared;
    try {
        shared = std::make_shared<const std::string>(std::move(bytes));
    } catch (...) {
        return nullptr;
    }
    auto now = static_cast<uint64_t>(std::time(nullptr));
    if (status.size > kCachedFileMax || shared->size() != status.size ||
        status.ctime + kSettledSeconds > now) {
        return shared;
    }
    cache& c = the_cache();
    try {
        std::unique_lock hold(c.lock);
        std::string key(path);
        if (auto it = c.files.find(key); it != c.files.end()) {
            drop(c, it);
        }
        while (!c.order.empty() && c.bytes + status.size > kFileCacheBytes) {
            drop(c, c.files.find(c.order.front()));
        }
        c.order.push_back(key);
        try {
            c.files.emplace(std::move(key),
                            entry{shared, status.size, status.mtime, status.ctime, std::prev(c.order.end())});
        } catch (...) {
            c.order.pop_back();
            throw;
        }
        c.bytes += status.size;
    } catch (...) {
    }
    return shared;
}

}  // namespace keldon::detail
