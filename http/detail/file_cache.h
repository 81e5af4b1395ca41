// The bytes of small files that have not changed for a while, kept in memory for the
// static handler: a request for one then needs no open, read or close. The request's
// own status of the path (taken anyway) tells whether the bytes kept still hold, so a
// change is never missed: a file is kept only once its status last changed at least
// kSettledSeconds ago, and any change since (a write, a rename onto the path, a change
// of mode) gives the path a later status-change time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/file.h"

namespace keldon::detail {

using file_bytes = std::shared_ptr<const std::string>;

// Files up to this size are kept; at most kFileCacheBytes of them in all.
inline constexpr uint64_t kCachedFileMax = 32768;
inline constexpr uint64_t kFileCacheBytes = 8u << 20;
// Age in seconds of a file's last status change before its bytes are kept.
inline constexpr uint64_t kSettledSeconds = 2;

// The bytes kept for the file at path while its status is the one given; null when
// none are kept for that status.
file_bytes cached_file(std::string_view path, const keldon_fileinfo_record& status) noexcept;
// The file's whole content, read after status was taken: kept when the file is small
// and settled, and returned shared either way (null only without memory).
file_bytes keep_file(std::string_view path, const keldon_fileinfo_record& status, std::string bytes) noexcept;

}  // namespace keldon::detail
