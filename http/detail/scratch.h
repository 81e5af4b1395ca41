// A scratch string that lives to the end of a scope.
#pragma once

#include "http/request.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace keldon::detail {

// An unregistered string of the pool (null: the heap), or of the request's pool (the
// thread's pool without a request), released at the end of the scope; get() is null when
// it could not be made.
class scratch_string {
public:
    explicit scratch_string(keldon_mempool* pool, const char* text = "") noexcept
        : s_(keldon_string_new(pool, KELDON_OBJ_UNREGISTERED, text)) {}
    explicit scratch_string(keldon_request* r, const char* text = "") noexcept
        : scratch_string(r != nullptr ? r->pool : keldon_thread_pool(), text) {}
    ~scratch_string() {
        if (s_ != nullptr) {
            error_keeper keep;
            keldon_object_release(s_);
        }
    }
    scratch_string(const scratch_string&) = delete;
    scratch_string& operator=(const scratch_string&) = delete;
    keldon_string* get() const noexcept { return s_; }
    explicit operator bool() const noexcept { return s_ != nullptr; }

private:
    keldon_string* s_;
};

}  // namespace keldon::detail
