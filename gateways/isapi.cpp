// The ISAPI emulation. Lock rule (see the header): the list's mutex is held only while an
// extension is looked up or loaded; records keep their address, their use count is atomic,
// and a library is closed only once the list has let go of it and no request is in it.
#include "gateways/isapi.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "gateways/fcgi_exchange.h"
#include "gateways/scripting.h"
#include "http/body.h"
#include "http/cgi.h"
#include "http/conn.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static.h"
#include "modules/accesslog.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/dll.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/thread.h"
#include "server/helpers.h"

using keldon::detail::error_keeper;

namespace {

constexpr uint32_t kOwned = KELDON_OBJ_UNREGISTERED;
// The control block carries its version as major number in the high word and minor in the low
// word: 6 << 16 is 0x00060000, which reads as 6.0.
constexpr DWORD kVersion6 = 6u << 16;

// Shared by all requests and raised atomically without the list's lock. A number is taken before
// the library is looked up, so a request whose library fails to load uses one up too.
std::atomic<int32_t> g_number{0};

// Names GetServerVariable accepts even when the request has no value for them. A name that is
// unset, not listed here and without the HTTP_ prefix is reported as not found.
constexpr const char* kKnownNames[] = {
    "AUTH_TYPE",   "CONTENT_LENGTH",  "CONTENT_TYPE",    "HTTP_ACCEPT",
    "PATH_INFO",   "PATH_TRANSLATED", "QUERY_STRING",    "REMOTE_ADDR",
    "REMOTE_USER", "REMOTE_HOST",     "REQUEST_METHOD",  "SCRIPT_NAME",
    "SERVER_NAME", "SERVER_PORT",     "SERVER_PROTOCOL", "SERVER_SOFTWARE",
    "URL",
};

struct code_name {
    DWORD code;
    const char* name;
};
// Used only to name a refused code in the log. Listing a code here does not enable it:
// ServerSupportFunction's default branch still answers EPERM.
constexpr code_name kUnsupported[] = {
    {HSE_REQ_GET_SSPI_INFO, "HSE_REQ_GET_SSPI_INFO"},
    {HSE_REQ_IO_COMPLETION, "HSE_REQ_IO_COMPLETION"},
    {HSE_REQ_TRANSMIT_FILE, "HSE_REQ_TRANSMIT_FILE"},
    {HSE_REQ_REFRESH_ISAPI_ACL, "HSE_REQ_REFRESH_ISAPI_ACL"},
    {HSE_REQ_ASYNC_READ_CLIENT, "HSE_REQ_ASYNC_READ_CLIENT"},
    {HSE_REQ_GET_IMPERSONATION_TOKEN, "HSE_REQ_GET_IMPERSONATION_TOKEN"},
    {HSE_REQ_GET_CERT_INFO_EX, "HSE_REQ_GET_CERT_INFO_EX"},
    {HSE_REQ_CLOSE_CONNECTION, "HSE_REQ_CLOSE_CONNECTION"},
    {HSE_REQ_EXTENSION_TRIGGER, "HSE_REQ_EXTENSION_TRIGGER"},
    {HSE_REQ_VECTOR_SEND, "HSE_REQ_VECTOR_SEND"},
    {HSE_REQ_MAP_UNICODE_URL_TO_PATH, "HSE_REQ_MAP_UNICODE_URL_TO_PATH"},
    {HSE_REQ_MAP_UNICODE_URL_TO_PATH_EX, "HSE_REQ_MAP_UNICODE_URL_TO_PATH_EX"},
    {HSE_REQ_EXEC_URL, "HSE_REQ_EXEC_URL"},
    {HSE_REQ_GET_EXEC_URL_STATUS, "HSE_REQ_GET_EXEC_URL_STATUS"},
    {HSE_REQ_SEND_CUSTOM_ERROR, "HSE_REQ_SEND_CUSTOM_ERROR"},
    {HSE_REQ_IS_IN_PROCESS, "HSE_REQ_IS_IN_PROCESS"},
};

// Indexed by the value HttpExtensionProc returns, so the order must follow the HSE_STATUS_ values.
// Index 0 has no name, and a result past the end must be range-checked before it is looked up.
constexpr const char* kResultNames[] = {nullptr, "HSE_STATUS_SUCCESS", "HSE_STATUS_SUCCESS_AND_KEEP_CONN",
                                        "HSE_STATUS_PENDING", "HSE_STATUS_ERROR"};

// One request's context: the control block first, so that ConnID is its address.
struct isapi_context {
    EXTENSION_CONTROL_BLOCK ecb;
    // Null until find_or_load has succeeded; log lines written before that show the module as
    // "None".
    keldon_isapi_extension* ext;
    keldon_request* request;
    // The server variables of this request. They are released at the end of
    // keldon_isapi_handle_request, so the callbacks may use them only while the request runs.
    keldon_strmap* vars;
    uint32_t debuglevel;
    keldon_file* log;
    int32_t number;
    uint32_t type;
    // The output parser's buffers: input holds what followed the parsed header lines, line the one
    // it stumbled over, error its message, and spare is scratch space.
    keldon_cgi_state state;
    // Counts over all calls, so a block fed in many small pieces meets the same limit as one fed
    // at once. A value above 0 with head_done still false means a block was begun and not closed.
    uint64_t head_bytes;  // header text given so far
    // Set by feed_head alone. From then on WriteClient treats the bytes it gets as body.
    bool head_done;       // the header block ended
    // NUL-terminated texts the control block points to.
    std::string method, query, path_info, path_translated, content_type;
};
static_assert(offsetof(isapi_context, ecb) == 0, "ConnID is the context's address");

// ConnID was stored from an isapi_context pointer, so this cast gives the same pointer back. Null
// passes through, and each callback tests for it before touching the context.
isapi_context* context_of(HCONN conn) noexcept {
    return static_cast<isapi_context*>(conn);
}

// Builds the whole line in memory and writes it with one call. The fields are separated by tabs:
// module, URI, request number, message.
void write_log(keldon_file* log, const std::string& module, keldon_request* r, int32_t number,
               const char* format, va_list ap) {
    std::string line = "Module: " + module + "\tURI: ";
    if (r != nullptr) {
        // The URI is the client's text, so it is escaped before it joins a line whose fields are
        // split by tabs and which ends at a line feed.
        keldon_log_escape(&line, {keldon_string_cstr(r->uri), keldon_string_length(r->uri)});
    }
    line += "\tRequest #" + std::to_string(number) + "\t";
    char message[KELDON_ISAPI_LOG_LINE + 1];
    // vsnprintf cuts the message to the buffer and always ends it with a NUL, so the append below
    // stays within bounds whatever the arguments expand to.
    std::vsnprintf(message, sizeof message, format, ap);
    line += message;
    if (line.size() > KELDON_ISAPI_LOG_LINE) {
        line.resize(KELDON_ISAPI_LOG_LINE);  // a longer line is cut, without its line feed
    } else {
        line += '\n';
    }
    keldon_file_write(log, line.data(), line.size());
}

// A debug line, written when there is a log and the level is reached (0: always).
void log_line(const isapi_context* ctx, uint32_t above, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));
// Callers set errno and then log, as GetServerVariable does with EIO, so logging must leave the
// error of the thread as it found it.
void log_line(const isapi_context* ctx, uint32_t above, const char* format, ...) noexcept {
    // A line of level 2 is dropped at debuglevel 1 (1 <= 1) and written at debuglevel 2. Zero is
    // tested first because 0 - 1 wraps to the largest unsigned value, which would suppress the
    // lines that must always appear.
    if (ctx->log == nullptr || (above > 0 && ctx->debuglevel <= above - 1)) {
        return;
    }
    error_keeper keep;
    va_list ap;
    va_start(ap, format);
    // Building the line allocates. An exception leaving this noexcept function would end the
    // process, so a line that cannot be built is lost instead.
    try {
        write_log(ctx->log, ctx->ext != nullptr ? ctx->ext->name : "None", ctx->request, ctx->number, format,
                  ap);
    } catch (...) {
    }
    va_end(ap);
}

// The bytes for a log line.
std::string shown(const void* bytes, size_t n) {
    std::string out;
    keldon_log_escape(&out, {static_cast<const char*>(bytes), n});
    return out;
}

// Copies the value, so that the context's strings own what the control block points to. A missing
// variable gives an empty string, which keeps those pointers from ever being null.
std::string var_text(const keldon_strmap* vars, const char* name) {
    error_keeper keep;
    keldon_string* v = keldon_strmap_get_raw(vars, name);
    return v != nullptr ? std::string(keldon_string_cstr(v), keldon_string_length(v)) : std::string();
}

void close_library(keldon_isapi_extension* ext, void* handle) noexcept {
    error_keeper keep;
    keldon_dll_close(handle);
    (void)ext;
}

// Tells the library it goes and closes it; the record goes with it.
void unload(keldon_isapi_extension* ext, DWORD flags) noexcept {
    // The order matters: TerminateExtension, then DllMain's detach, then the close, since the
    // first two run code inside the library. A record without a handle is just deleted.
    if (ext->handle != nullptr) {
        // TerminateExtension is called for a forced unload as well, because it stands before the
        // flag test; only its refusal is then ignored. A library without that export counts as
        // agreeing.
        bool may = ext->terminate_extension == nullptr || ext->terminate_extension(flags) != 0 ||
                   flags == HSE_TERM_MUST_UNLOAD;
        if (!may) {
            return;  // it refused an advisory unload: it stays loaded for the life of the process
        }
        if (ext->dll_main != nullptr) {
            ext->dll_main(ext, DLL_PROCESS_DETACH, nullptr);
        }
        close_library(ext, ext->handle);
        ext->handle = nullptr;
    }
    delete ext;
}

// Drops one use; the last one (the list's share is given up only when the list goes)
// unloads the library.
void release_use(keldon_isapi_extension* ext, DWORD flags) noexcept {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last use. With
    // the list's share and one request the count is 2: the request's release sees 2 and leaves the
    // library loaded.
    if (ext->use_count.fetch_sub(1) == 1) {
        unload(ext, flags);
    }
}

// Loads the library into a new record (list locked). Null with the reason in why.
keldon_isapi_extension* load(const char* path, std::string* why) {
    struct stat st {};
    // The checks come before the open because opening a library already runs its initialisers.
    if (::stat(path, &st) != 0) {
        *why = std::strerror(errno);
        return nullptr;
    }
    // Code another user may change never runs in the server.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "the library may be written by its group or by others";
        return nullptr;
    }
    char message[1024] = "";
    void* handle = nullptr;
    if (!keldon_dll_open(&handle, path, message, sizeof message)) {
        *why = message;
        return nullptr;
    }
    auto* ext = new keldon_isapi_extension{};
    ext->name = path;
    ext->handle = handle;
    ext->thread_notify = 1;
    ext->prefetch_limit = KELDON_ISAPI_PREFETCH;
    // This first use is the list's share. The request's own use is added in find_or_load.
    ext->use_count.store(1);
    // Looks up one export. A missing optional one just yields null; for a required one the first
    // reason is kept, so when both are missing the log names GetExtensionVersion, which is looked
    // up first.
    auto symbol = [&](const char* name, bool required) -> void* {
        error_keeper keep;
        char text[1024] = "";
        void* p = keldon_dll_symbol(handle, name, text, sizeof text);
        if (p == nullptr && required && why->empty()) {
            *why = text[0] != '\0' ? text : std::string(name) + " not found";
        }
        return p;
    };
    ext->get_extension_version =
        reinterpret_cast<PFN_GETEXTENSIONVERSION>(symbol("GetExtensionVersion", true));
    ext->extension_proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(symbol("HttpExtensionProc", true));
    ext->terminate_extension = reinterpret_cast<PFN_TERMINATEEXTENSION>(symbol("TerminateExtension", false));
    // These two exports are the minimum of an extension. The library's DllMain has not been called
    // yet, so closing it needs no detach call.
    if (ext->get_extension_version == nullptr || ext->extension_proc == nullptr) {
        close_library(ext, handle);
        delete ext;
        return nullptr;
    }
    ext->dll_main = reinterpret_cast<PFN_DLLMAIN>(symbol("DllMain", false));
    // DllMain is optional. When it refuses the attach it gets no detach call, and the library is
    // closed at once.
    if (ext->dll_main != nullptr && ext->dll_main(ext, DLL_PROCESS_ATTACH, nullptr) == 0) {
        *why = "DllMain(DLL_PROCESS_ATTACH) failed";
        close_library(ext, handle);
        delete ext;
        return nullptr;
    }
    std::memset(&ext->version, 0, sizeof ext->version);
    if (ext->get_extension_version(&ext->version) == 0) {
        *why = "GetExtensionVersion() failed";
        // The attach succeeded, so it is paired with a detach before the library goes.
        if (ext->dll_main != nullptr) {
            ext->dll_main(ext, DLL_PROCESS_DETACH, nullptr);
        }
        close_library(ext, handle);
        delete ext;
        return nullptr;
    }
    return ext;
}

// The loaded extension of that name, loading it when there is none; one use taken for the
// caller. Null with the reason in why (and status 500 set).
keldon_isapi_extension* find_or_load(isapi_context* ctx, keldon_vector* list, const char* path) {
    if (keldon_object_lock(list) != 1) {
        log_line(ctx, 0, "Cannot lock the ISAPI list");
        return nullptr;
    }
    keldon_isapi_extension* found = nullptr;
    for (uint32_t i = 0, n = keldon_vector_count(list); i < n && found == nullptr; ++i) {
        // The vector stores pointers, so an element's address is a pointer to a pointer.
        auto* e = *static_cast<keldon_isapi_extension**>(keldon_vector_get(list, i));
        if (e->handle != nullptr && strcasecmp(e->name.c_str(), path) == 0) {
            found = e;
        }
    }
    if (found == nullptr) {
        std::string why;
        // Loading happens with the list locked, so two requests for the same new library cannot
        // both load it. Other lookups wait meanwhile, including those for libraries already
        // loaded.
        found = load(path, &why);
        if (found == nullptr) {
            keldon_object_unlock(list);
            log_line(ctx, 0, "Cannot load %s: %s", path, why.c_str());
            return nullptr;
        }
        // On success the list keeps the record together with the use it was born with.
        if (!keldon_vector_append(list, &found)) {
            keldon_object_unlock(list);
            log_line(ctx, 0, "Out of memory");
            // The record never reached the list, so no other request can hold it and it is
            // unloaded directly, whatever its count. The lock is given back first because
            // unloading calls into the library.
            unload(found, HSE_TERM_MUST_UNLOAD);
            return nullptr;
        }
    }
    // Taken before the lock is given back, so the record already carries this request's use when
    // the next thread reaches the list. A freshly loaded one goes from 1 to 2.
    found->use_count++;
    keldon_object_unlock(list);
    return found;
}

// Sends the header block after the output state ended it: the block's trailing bytes are
// the start of the body. 1/0.
BOOL send_head(isapi_context* ctx) noexcept {
    keldon_string* rest = ctx->state.input;
    error_keeper keep;
    // Body bytes that arrived behind the block are written as the first piece of the body; with
    // none, the headers are sent alone.
    int ok = keldon_string_length(rest) > 0
                 ? keldon_response_write(ctx->request, keldon_string_cstr(rest), keldon_string_length(rest))
                 : keldon_response_send_headers(ctx->request);
    // Emptied so that the check at the end of keldon_isapi_handle_request does not send the same
    // bytes again.
    keldon_string_clear(rest);
    // A request already marked finished counts as success even when the send returned 0.
    return ok || ctx->request->finished ? ISAPI_TRUE : ISAPI_FALSE;
}

// Header text into the output state. 1 when the block is still open, 0 when it ended,
// -1 on a failure (logged).
int feed_head(isapi_context* ctx, const void* bytes, uint64_t n) noexcept {
    // Counted before parsing, so an oversized block is refused without reaching the parser. The
    // check is on the running total, not on this piece.
    ctx->head_bytes += n;
    if (ctx->head_bytes > KELDON_SCRIPT_HEADER_MAX) {
        log_line(ctx, 0, "%s", "The header block is too long");
        keldon_request_set_status(ctx->request, 500);
        return -1;
    }
    int32_t rc = keldon_cgi_parse_headers(&ctx->state, bytes, n);
    // EAGAIN is no error here: the parser took the bytes and has not seen the empty line yet.
    if (rc == EAGAIN) {
        return 1;
    }
    if (rc == 0) {
        ctx->head_done = true;
        return 0;
    }
    if (rc == KELDON_CGI_BAD_OUTPUT) {
        // A line that is no header: it and what follows are body.
        if (keldon_request_status(ctx->request) == 0) {
            // Without any status so far the response is taken as a plain success; a status set
            // earlier is kept.
            keldon_request_set_status(ctx->request, 200);
        }
        // Rebuilds the body as the line, its line feed and the rest. With "Hello" in line and
        // "world" in input the result is "Hello\nworld". It is put together in spare because input
        // is itself the tail being appended.
        keldon_string* body = ctx->state.spare;
        keldon_string_set(body, keldon_string_cstr(ctx->state.line));
        keldon_string_append(body, "\n");
        keldon_string_append_string(body, ctx->state.input);
        keldon_string_copy(ctx->state.input, body);
        ctx->head_done = true;
        return 0;
    }
    log_line(ctx, 0, "%s", keldon_string_cstr(ctx->state.error));
    return -1;
}

// The headers of SEND_RESPONSE_HEADER(_EX): a status text and a header text, each with its
// length.
BOOL send_response_header(isapi_context* ctx, const char* status, size_t slen, const char* header,
                          size_t hlen) noexcept {
    // With neither text there is nothing to set, which counts as success and leaves the header
    // block untouched.
    if (slen == 0 && hlen == 0) {
        return ISAPI_TRUE;
    }
    // Headers already on the wire cannot be changed.
    if (keldon_response_headers_sent(ctx->request) == 1) {
        return ISAPI_FALSE;
    }
    // Tracks whether the block still waits for its empty line. A text that contains that line ends
    // the block, and nothing further may be fed to it.
    bool open = true;
    if (slen > 0) {
        // The status text becomes a CGI header line, so the parser handles it like a script's
        // output: "404 Not Found" is fed as "Status: 404 Not Found\r\n".
        std::string line = "Status: ";
        try {
            line.append(status, slen);
            line += "\r\n";
        } catch (const std::bad_alloc&) {
            return ISAPI_FALSE;
        }
        int f = feed_head(ctx, line.data(), line.size());
        if (f < 0) {
            return ISAPI_FALSE;
        }
        open = f == 1;
    } else {
        keldon_request_set_status(ctx->request, 200);
    }
    if (open && hlen > 0) {
        ctx->state.status_line_allowed = 1;
        int f = feed_head(ctx, header, hlen);
        if (f < 0) {
            return ISAPI_FALSE;
        }
        open = f == 1;
    }
    if (open) {
        // Neither text brought the empty line, so it is supplied here. The block must end now; a
        // parser that still wants more is a failure.
        int f = feed_head(ctx, "\r\n", 2);
        if (f != 0) {
            return ISAPI_FALSE;
        }
    }
    // Only a call with both texts sends at once. With just one, the parsed headers stay with the
    // request until a later write or the end of the request.
    if (slen > 0 && hlen > 0) {
        return send_head(ctx);
    }
    return ISAPI_TRUE;
}

// Maps a URL through an internal HEAD request on the request's host. False when it does
// not map (the outputs untouched).
bool map_url(isapi_context* ctx, const char* url, size_t url_length, std::string* path,
             uint32_t* matching_path, uint32_t* matching_url) {
    keldon_request* r = ctx->request;
    std::string target(url, url_length);
    // A URL without a leading slash is put behind the request's own path: "b.asp" under "/a"
    // becomes "/a/b.asp". An empty URL maps the request's path itself.
    if (target.empty() || target[0] != '/') {
        std::string base(keldon_string_cstr(r->decoded_path), keldon_string_length(r->decoded_path));
        target = base + (target.empty() ? "" : "/") + target;
    }
    // The mapping runs on a separate internal request, so the real request's path and status are
    // not used as working space.
    keldon_request* sub = keldon_request_new_internal(r->pool, 0, "HEAD", target.c_str(), nullptr, 0,
                                                      keldon_request_host(r), nullptr);
    if (sub == nullptr) {
        return false;
    }
    keldon::detail::held<keldon_request> hold(sub);
    error_keeper keep;
    if (!keldon_request_map_file(sub)) {
        return false;
    }
    keldon_fileinfo_record info{};
    bool folder =
        keldon_os_stat(keldon_string_cstr(sub->file_path), &info) && (info.flags & KELDON_FILEINFO_DIRECTORY);
    *path = keldon_string_cstr(sub->file_path);
    // A lone "/" is kept, so the root folder does not become an empty path.
    while (path->size() > 1 && path->back() == '/') {
        path->pop_back();  // a folder's "/" is added once, below
    }
    // Measured before the path info is added, so it covers the file part only. For "/srv/a.asp"
    // with path info "/x" the path is "/srv/a.asp/x" and the length is 10. For the folder
    // "/srv/docs" it is 9, and 1 is added for the slash.
    uint32_t file_length = static_cast<uint32_t>(path->size());
    if (keldon_string_length(sub->path_info) > 0) {
        if (keldon_string_cstr(sub->path_info)[0] != '/') {
            *path += "/";
        }
        *path += keldon_string_cstr(sub->path_info);
    } else if (folder) {
        *path += "/";
    }
    keldon_string* mapped = sub->request_path != nullptr ? sub->request_path : sub->decoded_path;
    uint32_t mapped_length = static_cast<uint32_t>(keldon_string_length(mapped));
    *matching_path = file_length + (folder ? 1 : 0);
    *matching_url = std::min(static_cast<uint32_t>(url_length), mapped_length) + (folder ? 1 : 0);
    return true;
}

// Copies the text into a buffer of that capacity, cut to fit with its NUL.
size_t copy_out(char* buffer, size_t capacity, const std::string& text) noexcept {
    // Without room for even the NUL nothing is written; this also keeps capacity - 1 from
    // wrapping.
    if (capacity == 0) {
        return 0;
    }
    // With a capacity of 5, "/srv/www" is cut to "/srv" and the result is 4: the NUL is written
    // but not counted.
    size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n;
}

const char* unsupported_name(DWORD code) noexcept {
    for (const code_name& c : kUnsupported) {
        if (c.code == code) {
            return c.name;
        }
    }
    return nullptr;
}

}  // namespace

// ---- the list ------------------------------------------------------------------------------

keldon_vector* keldon_isapi_list_create(keldon_mempool* pool) noexcept {
    // The list gets its own mutex, which find_or_load takes, and keldon_isapi_unload as the
    // function run for an element that is dropped. Its elements are pointers to records.
    return keldon_vector_new(pool, KELDON_OBJ_OWN_MUTEX | kOwned, sizeof(keldon_isapi_extension*),
                             keldon_isapi_unload, nullptr);
}

// Gives up the list's share of one record. If requests are still inside the library, the last of
// them unloads it when it finishes.
int keldon_isapi_unload(void* element) noexcept {
    auto* ext = *static_cast<keldon_isapi_extension**>(element);
    if (ext != nullptr) {
        release_use(ext, HSE_TERM_MUST_UNLOAD);
    }
    return 1;
}

// ---- requests --------------------------------------------------------------------------------

void keldon_isapi_handle_request(keldon_request* request, keldon_vector* list, const char* library,
                                 uint32_t type, const keldon_strmap* environment, uint32_t debuglevel,
                                 keldon_file* log) noexcept {
    // Without a list or library the request is answered with 500; without a request there is
    // nothing to answer.
    if (request == nullptr || list == nullptr || library == nullptr) {
        if (request != nullptr) {
            keldon_request_set_status(request, 500);
        }
        return;
    }
    keldon_request* r = request;
    // This function is noexcept, so allocation failure must come back as null and not as an
    // exception.
    auto* ctx = new (std::nothrow) isapi_context{};
    if (ctx == nullptr) {
        keldon_request_set_status(r, 500);
        return;
    }
    std::unique_ptr<isapi_context> hold(ctx);
    ctx->request = r;
    ctx->debuglevel = debuglevel;
    ctx->log = log;
    ctx->type = type;
    ctx->number = g_number++;
    try {
        ctx->ext = find_or_load(ctx, list, library);
    } catch (const std::bad_alloc&) {
        ctx->ext = nullptr;
        log_line(ctx, 0, "Out of memory");
    }
    // find_or_load has already logged the reason. No use was taken, so there is none to release.
    if (ctx->ext == nullptr) {
        keldon_request_set_status(r, 500);
        return;
    }
    keldon_isapi_extension* ext = ctx->ext;
    ctx->vars = keldon_scripting_environment(r, environment, type);
    // From here on the use taken above must be released on every path. The output state is not
    // freed in this branch, because it was either never set up or its setup failed.
    if (ctx->vars == nullptr || !keldon_cgi_state_init(&ctx->state, r)) {
        release_use(ext, HSE_TERM_ADVISORY_UNLOAD);
        if (ctx->vars != nullptr) {
            keldon_object_release(ctx->vars);
        }
        keldon_request_set_status(r, 500);
        return;
    }
    uint8_t* prefetch = nullptr;
    try {
        ctx->method = keldon_string_cstr(r->method_name);
        ctx->query = var_text(ctx->vars, "QUERY_STRING");
        ctx->path_info = var_text(ctx->vars, "PATH_INFO");
        ctx->path_translated = var_text(ctx->vars, "PATH_TRANSLATED");
        ctx->content_type = var_text(ctx->vars, "CONTENT_TYPE");
        EXTENSION_CONTROL_BLOCK& ecb = ctx->ecb;
        ecb.cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
        ecb.dwVersion = kVersion6;
        ecb.ConnID = ctx;
        // These pointers lead into the context's own strings, which must not be changed while the
        // extension runs: an assignment could move the text. The same holds for the four below.
        ecb.lpszMethod = ctx->method.data();
        ecb.lpszQueryString = ctx->query.data();
        ecb.lpszPathInfo = ctx->path_info.data();
        ecb.lpszPathTranslated = ctx->path_translated.data();
        ecb.lpszContentType = ctx->content_type.data();
        int64_t total = keldon_request_content_length(r);
        // The field is 32 bits wide. A negative length becomes 0, and a body of 5 GiB is announced
        // as 0xffffffff.
        ecb.cbTotalBytes = total < 0 ? 0 : total > 0xffffffffLL ? 0xffffffffu : static_cast<DWORD>(total);
        ecb.GetServerVariable = GetServerVariable;
        ecb.WriteClient = WriteClient;
        ecb.ReadClient = ReadClient;
        ecb.ServerSupportFunction = ServerSupportFunction;

        bool attached = true;
        // The attach and detach calls bracket each request, not the life of a server thread. When
        // the attach is refused, the extension is not run and no detach follows.
        if (ext->thread_notify && ext->dll_main != nullptr &&
            ext->dll_main(ext->handle, DLL_THREAD_ATTACH, nullptr) == 0) {
            log_line(ctx, 0, "DllMain(DLL_THREAD_ATTACH) failed");
            attached = false;
            keldon_request_set_status(r, 500);
        }
        if (attached) {
            log_line(ctx, 2, "New request");
            // At most the extension's prefetch limit is read ahead; ReadClient delivers the rest.
            // With a limit of 1000 and a body of 3000 bytes, 1000 go into lpbData and 2000 are
            // left to read.
            uint32_t want = std::min<uint64_t>(ecb.cbTotalBytes, ext->prefetch_limit);
            // One byte more than wanted, for the NUL put behind the data. It also keeps the
            // request for memory above zero when there is no body.
            prefetch = static_cast<uint8_t*>(keldon_mempool_alloc(r->pool, want + 1));
            if (prefetch == nullptr) {
                log_line(ctx, 0, "Cannot allocate buffer for POSTed data");
                keldon_request_set_status(r, 500);
            } else {
                uint32_t got = 0;
                // A read may return less than asked, so it is repeated until the wanted amount is
                // there or the body ends.
                while (got < want) {
                    int64_t n = keldon_request_read(r, prefetch + got, want - got);
                    if (n <= 0) {
                        // After a read error the part already received is dropped, so the
                        // extension sees no prefetched data. An early end of the body keeps what
                        // came.
                        if (n < 0) {
                            got = 0;
                        }
                        break;
                    }
                    got += static_cast<uint32_t>(n);
                }
                prefetch[got] = 0;
                ecb.cbAvailable = got;
                ecb.lpbData = prefetch;
                // Tested here as well as in log_line, so that the body is not escaped for a line
                // nobody will write.
                if (debuglevel > 2) {
                    log_line(ctx, 3, "%sReadClient() = \"%s\"", "Prefetch-", shown(prefetch, got).c_str());
                }
                DWORD result = ext->extension_proc(&ecb);
                // An unknown result above HSE_STATUS_ERROR is treated as an error as well.
                if (result == HSE_STATUS_ERROR || result > HSE_STATUS_ERROR) {
                    keldon_request_set_status(r, 500);
                }
                if (debuglevel > 1) {
                    const char* name = result < std::size(kResultNames) ? kResultNames[result] : nullptr;
                    log_line(ctx, 2, "HttpExtensionProc() = %s%s%u%s / ecb.dwHttpStatusCode = %u",
                             name ? name : "", name ? " (" : "", result, name ? ")" : "",
                             ecb.dwHttpStatusCode);
                }
                // Applied after the result, so the extension's own code wins: HSE_STATUS_ERROR
                // with dwHttpStatusCode 404 ends as 404, not 500.
                if (ecb.dwHttpStatusCode != 0) {
                    keldon_request_set_status(r, ecb.dwHttpStatusCode);
                }
                // The extension may have filled the whole buffer, so the last byte is forced to
                // NUL before strlen runs over it.
                ecb.lpszLogData[HSE_LOG_BUFFER_LEN - 1] = '\0';
                if (ecb.lpszLogData[0] != '\0') {
                    log_line(ctx, 0, "Log: %s", shown(ecb.lpszLogData, std::strlen(ecb.lpszLogData)).c_str());
                }
            }
            if (ext->thread_notify && ext->dll_main != nullptr) {
                ext->dll_main(ext->handle, DLL_THREAD_DETACH, nullptr);
            }
        }
    } catch (const std::bad_alloc&) {
        // Falls through to the cleanup below and does not return, because the state, the variables
        // and the use are still held.
        keldon_request_set_status(r, 500);
    }
    // A header block the extension left open still goes out with what it holds.
    if (!ctx->head_done && ctx->head_bytes > 0 && !keldon_response_headers_sent(r)) {
        if (feed_head(ctx, "\r\n", 2) == 0) {
            send_head(ctx);
        }
    } else if (ctx->head_done && keldon_string_length(ctx->state.input) > 0) {
        send_head(ctx);
    }
    keldon_cgi_state_free(&ctx->state);
    keldon_object_release(ctx->vars);
    // Given up last, after the final output, so that the library stays loaded as long as the
    // request can need it. Should the list be gone already, this is the call that unloads it.
    release_use(ext, HSE_TERM_ADVISORY_UNLOAD);
}

// ---- callbacks -------------------------------------------------------------------------------

BOOL GetServerVariable(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize) noexcept {
    isapi_context* ctx = context_of(hConn);
    if (ctx == nullptr || lpszVariableName == nullptr || lpdwSize == nullptr) {
        errno = EINVAL;
        return ISAPI_FALSE;
    }
    const char* name = lpszVariableName;
    keldon_string* value = nullptr;
    {
        error_keeper keep;
        value = keldon_strmap_get_raw(ctx->vars, name);
    }
    // Headers the client did not send and known names without a value are not errors: they go on
    // to the copy below.
    if (value == nullptr && strncasecmp(name, "HTTP_", 5) != 0) {
        bool known = false;
        for (const char* k : kKnownNames) {
            known = known || strcasecmp(k, name) == 0;
        }
        if (!known) {
            errno = EIO;
            log_line(ctx, 2, "GetServerVariable(szVariableName=\"%s\") not found",
                     shown(name, std::strlen(name)).c_str());
            return ISAPI_FALSE;
        }
    }
    const char* text = keldon_string_cstr(value);
    size_t n = keldon_string_length(value);
    // The size must leave room for the NUL: a value of 4 bytes needs a buffer of 5.
    if (n + 1 > *lpdwSize || lpvBuffer == nullptr) {
        errno = ESRCH;
        return ISAPI_FALSE;
    }
    std::memcpy(lpvBuffer, text, n);
    static_cast<char*>(lpvBuffer)[n] = '\0';
    *lpdwSize = static_cast<DWORD>(n + 1);
    if (ctx->debuglevel > 1) {
        try {
            log_line(ctx, 2, "GetServerVariable(szVariableName=\"%s\")=\"%s\"",
                     shown(name, std::strlen(name)).c_str(), shown(text, n).c_str());
        } catch (const std::bad_alloc&) {
        }
    }
    return ISAPI_TRUE;
}

BOOL ReadClient(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize) noexcept {
    isapi_context* ctx = context_of(ConnID);
    // A null buffer is accepted only with a size of 0, which reads nothing and succeeds.
    if (ctx == nullptr || lpdwSize == nullptr || (lpvBuffer == nullptr && *lpdwSize > 0)) {
        errno = EINVAL;
        return ISAPI_FALSE;
    }
    // Continues in the same body where the prefetch stopped, so an extension has to take lpbData
    // first and then read on. At the end of the body the call succeeds with a size of 0.
    int64_t n = *lpdwSize > 0 ? keldon_request_read(ctx->request, lpvBuffer, *lpdwSize) : 0;
    if (ctx->debuglevel > 2 && n >= 0) {
        try {
            log_line(ctx, 3, "%sReadClient() = \"%s\"", "", shown(lpvBuffer, static_cast<size_t>(n)).c_str());
        } catch (const std::bad_alloc&) {
        }
    }
    if (n < 0) {
        return ISAPI_FALSE;
    }
    *lpdwSize = static_cast<DWORD>(n);
    return ISAPI_TRUE;
}

// Until the headers are out, the bytes pass through the header parser, so an extension may write
// its header block and body as one stream. What follows the empty line becomes body.
BOOL WriteClient(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved) noexcept {
    isapi_context* ctx = context_of(ConnID);
    if (ctx == nullptr || lpdwBytes == nullptr) {
        errno = EINVAL;
        return ISAPI_FALSE;
    }
    keldon_request* r = ctx->request;
    DWORD n = *lpdwBytes;
    if (ctx->debuglevel > 2) {
        try {
            log_line(ctx, 3, "WriteClient(Buffer=\"%s\", dwSize=%u, dwSync=%u)",
                     Buffer != nullptr ? shown(Buffer, n).c_str() : "", n, dwReserved);
        } catch (const std::bad_alloc&) {
        }
    }
    // Past the headers this is a plain body write. An empty one succeeds without reaching the
    // response.
    if (keldon_response_headers_sent(r) == 1) {
        return Buffer == nullptr || n == 0 || keldon_response_write(r, Buffer, n) ? ISAPI_TRUE : ISAPI_FALSE;
    }
    if (Buffer == nullptr) {
        log_line(ctx, 0, "%s", keldon_string_cstr(ctx->state.error));
        return ISAPI_FALSE;
    }
    const char* bytes = static_cast<const char*>(Buffer);
    size_t length = n;
    if (ctx->type == KELDON_SCRIPTING_TYPE_ACTIVEPERL && ctx->state.status_line_allowed && !ctx->head_done) {
        // It writes its own status line: the first three digits the request takes.
        size_t text_length = strnlen(bytes, n);
        if (text_length < 4) {
            return ISAPI_TRUE;
        }
        size_t at = 0;
        bool found = false;
        // Tries each position until the request accepts the digits as a status. In "HTTP/1.0 404
        // Not Found" the first three digits in a row start at index 9, so 404 is taken.
        for (; at + 4 <= text_length && !found; ++at) {
            if (bytes[at] >= '0' && bytes[at] <= '9' && bytes[at + 1] >= '0' && bytes[at + 1] <= '9' &&
                bytes[at + 2] >= '0' && bytes[at + 2] <= '9') {
                char digits[4] = {bytes[at], bytes[at + 1], bytes[at + 2], '\0'};
                error_keeper keep;
                found = keldon_request_set_status_text(r, digits) == 1;
            }
        }
        if (!found) {
            return ISAPI_TRUE;
        }
        // The loop's increment ran once more after the match, so this steps back to the first
        // digit.
        --at;
        char line[32];
        // The extension's text up to and including the digits is replaced by a status line of the
        // server's own. For the example above, "HTTP/1.1 404 " is fed first and " Not Found"
        // follows from the original buffer.
        int m = std::snprintf(line, sizeof line, "HTTP/1.1 %d ", keldon_request_status(r));
        int f = feed_head(ctx, line, static_cast<size_t>(m));
        if (f < 0) {
            return ISAPI_FALSE;
        }
        if (f == 0) {
            return send_head(ctx);
        }
        // Skips everything up to and including the digits; the remainder goes through the header
        // parser below.
        bytes += at + 3;
        length = text_length - (at + 3);
    }
    if (!ctx->head_done) {
        int f = feed_head(ctx, bytes, length);
        if (f < 0) {
            return ISAPI_FALSE;
        }
        // The block is still open, so nothing can be sent yet; the bytes are kept in the output
        // state.
        if (f == 1) {
            return ISAPI_TRUE;
        }
        return send_head(ctx);
    }
    return keldon_response_write(r, bytes, length) ? ISAPI_TRUE : ISAPI_FALSE;
}

BOOL ServerSupportFunction(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize,
                           LPDWORD lpdwDataType) noexcept {
    isapi_context* ctx = context_of(hConn);
    if (ctx == nullptr) {
        errno = EINVAL;
        return ISAPI_FALSE;
    }
    keldon_request* r = ctx->request;
    const char* buffer = static_cast<const char*>(lpvBuffer);
    // Read once up front because HSE_REQ_MAP_URL_TO_PATH later overwrites *lpdwSize with the
    // length of the result.
    const size_t size = lpdwSize != nullptr ? *lpdwSize : 0;
    auto buffer_text = [&](size_t n) { return buffer != nullptr ? shown(buffer, n) : std::string(); };
    try {
        switch (dwHSERequest) {
            case HSE_REQ_SEND_URL_REDIRECT_RESP:
            case HSE_REQ_SEND_URL: {
                // A size of 0 means the caller gave no length; the search for the NUL then stops
                // after 8192 bytes.
                std::string url =
                    buffer != nullptr ? std::string(buffer, strnlen(buffer, size > 0 ? size : 8192)) : "";
                log_line(
                    ctx, 2, "ServerSupportFunction(dwHSERequest=%s, lpvBuffer=\"%s\")",
                    dwHSERequest == HSE_REQ_SEND_URL ? "HSE_REQ_SEND_URL" : "HSE_REQ_SEND_URL_REDIRECT_RESP",
                    shown(url.data(), url.size()).c_str());
                // A redirect needs a target and headers that have not been sent yet.
                if (url.empty() || keldon_response_headers_sent(r) == 1) {
                    errno = EINVAL;
                    return ISAPI_FALSE;
                }
                int ok = dwHSERequest == HSE_REQ_SEND_URL && url[0] == '/'
                             ? keldon_response_redirect(r, url.c_str(), 0, 0, 2)
                             : keldon_response_redirect(r, url.c_str(), 0, 1, 0);
                return ok ? ISAPI_TRUE : ISAPI_FALSE;
            }
            case HSE_REQ_SEND_RESPONSE_HEADER: {
                const char* status = buffer;
                // For this request the ISAPI interface passes the header text through the data
                // type parameter, so the pointer is reinterpreted as a string. Both texts must end
                // with a NUL, as no lengths come with them.
                const char* header = reinterpret_cast<const char*>(lpdwDataType);
                size_t slen = status != nullptr ? std::strlen(status) : 0;
                size_t hlen = header != nullptr ? std::strlen(header) : 0;
                log_line(ctx, 2,
                         "ServerSupportFunction(dwHSERequest=HSE_REQ_SEND_RESPONSE_HEADER, lpvBuffer=\"%s\", "
                         "lpdwDataType=\"%s\")",
                         shown(status, slen).c_str(), shown(header, hlen).c_str());
                return send_response_header(ctx, status, slen, header, hlen);
            }
            case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
                auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(lpvBuffer);
                if (info == nullptr) {
                    errno = EINVAL;
                    return ISAPI_FALSE;
                }
                // Lengths come from the structure, so the texts need no NUL. A null text counts as
                // empty whatever its length field says.
                size_t slen = info->pszStatus != nullptr ? info->cchStatus : 0;
                size_t hlen = info->pszHeader != nullptr ? info->cchHeader : 0;
                log_line(
                    ctx, 2,
                    "ServerSupportFunction(dwHSERequest=HSE_REQ_SEND_RESPONSE_HEADER_EX, szStatus=\"%s\", "
                    "szHeader=\"%s\")",
                    shown(info->pszStatus, slen).c_str(), shown(info->pszHeader, hlen).c_str());
                return send_response_header(ctx, info->pszStatus, slen, info->pszHeader, hlen);
            }
            case HSE_REQ_DONE_WITH_SESSION:
                log_line(ctx, 2, "ServerSupportFunction(dwHSERequest=HSE_REQ_DONE_WITH_SESSION)");
                // The session ends when HttpExtensionProc returns, since the request is handled
                // synchronously; there is nothing to do here.
                return ISAPI_TRUE;
            case HSE_REQ_ABORTIVE_CLOSE:
                log_line(ctx, 2, "ServerSupportFunction(dwHSERequest=HSE_REQ_ABORTIVE_CLOSE)");
                return ISAPI_TRUE;
            case HSE_REQ_MAP_URL_TO_PATH: {
                if (buffer == nullptr || lpdwSize == nullptr) {
                    errno = EINVAL;
                    return ISAPI_FALSE;
                }
                // For ActivePerl the buffer's content is not used as a URL. The length of 0 makes
                // map_url map the request's own path.
                size_t url_length = ctx->type == KELDON_SCRIPTING_TYPE_ACTIVEPERL ? 0 : strnlen(buffer, size);
                log_line(ctx, 2,
                         "ServerSupportFunction(dwHSERequest=HSE_REQ_MAP_URL_TO_PATH, lpvBuffer=\"%s\")",
                         buffer_text(url_length).c_str());
                std::string path;
                uint32_t mp = 0;
                uint32_t mu = 0;
                // The buffer is both input and output: map_url copies the URL before the path is
                // written over it. A URL that does not map leaves buffer and size as they were,
                // and the call still succeeds.
                if (map_url(ctx, buffer, url_length, &path, &mp, &mu)) {
                    *lpdwSize = static_cast<DWORD>(copy_out(static_cast<char*>(lpvBuffer), size, path));
                }
                return ISAPI_TRUE;
            }
            case HSE_REQ_MAP_URL_TO_PATH_EX: {
                // For this request the data type parameter carries the result structure, and
                // lpvBuffer is only read.
                auto* info = reinterpret_cast<HSE_URL_MAPEX_INFO*>(lpdwDataType);
                if (buffer == nullptr || info == nullptr) {
                    errno = EINVAL;
                    return ISAPI_FALSE;
                }
                size_t url_length = strnlen(buffer, size > 0 ? size : 8192);
                log_line(ctx, 2,
                         "ServerSupportFunction(dwHSERequest=HSE_REQ_MAP_URL_TO_PATH_EX, lpvBuffer=\"%s\")",
                         buffer_text(url_length).c_str());
                std::string path;
                uint32_t mp = 0;
                uint32_t mu = 0;
                if (map_url(ctx, buffer, url_length, &path, &mp, &mu)) {
                    // Cut to the structure's fixed array; the matching lengths below still
                    // describe the uncut path.
                    copy_out(info->lpszPath, sizeof info->lpszPath, path);
                    info->dwFlags = 1;
                    info->cchMatchingPath = mp;
                    info->cchMatchingURL = mu;
                }
                return ISAPI_TRUE;
            }
            case HSE_APPEND_LOG_PARAMETER:
                log_line(ctx, 2,
                         "ServerSupportFunction(dwHSERequest=HSE_APPEND_LOG_PARAMETER, lpvBuffer=\"%s\", "
                         "lpdwSize=%u)",
                         buffer_text(size).c_str(), static_cast<unsigned>(size));
                // Written at level 0, so the extension's text reaches the log at any debug level,
                // while the line above needs level 2.
                log_line(ctx, 0, "Log: %s", buffer_text(size).c_str());
                return ISAPI_TRUE;
            case HSE_REQ_IS_KEEP_CONN:
            case HSE_REQ_IS_CONNECTED: {
                bool keep = dwHSERequest == HSE_REQ_IS_KEEP_CONN;
                log_line(ctx, 2, "ServerSupportFunction(dwHSERequest=%s)",
                         keep ? "HSE_REQ_IS_KEEP_CONN" : "HSE_REQ_IS_CONNECTED");
                if (lpvBuffer == nullptr) {
                    errno = EINVAL;
                    return ISAPI_FALSE;
                }
                keldon_request* with_conn = r;
                // An internal request may have no connection of its own, so the search climbs
                // through its parents to the one that has. If none has, the client counts as not
                // connected.
                while (with_conn->conn == nullptr && with_conn->parent != nullptr) {
                    with_conn = with_conn->parent;
                }
                BOOL answer = keep ? (keldon_request_keep_alive(r) == 1 ? ISAPI_TRUE : ISAPI_FALSE)
                                   : (with_conn->conn != nullptr && keldon_conn_is_alive(with_conn->conn) == 1
                                          ? ISAPI_TRUE
                                          : ISAPI_FALSE);
                // The answer is copied as bytes because lpvBuffer is an untyped pointer whose
                // alignment is not known.
                std::memcpy(lpvBuffer, &answer, sizeof answer);
                return ISAPI_TRUE;
            }
            default: {
                const char* name = unsupported_name(dwHSERequest);
                log_line(ctx, 1, "Unsupported Callback ServerSupportFunction(dwHSERequest=%s%s%u)",
                         name ? name : "", name ? "/" : "", dwHSERequest);
                // Set after the log line, so it is the last error value written before returning
                // to the extension.
                errno = EPERM;
                return ISAPI_FALSE;
            }
        }
    } catch (const std::bad_alloc&) {
        // The escaping and string copies above can run out of memory; the exception must not cross
        // into the extension, which expects a plain BOOL.
        errno = ENOMEM;
        return ISAPI_FALSE;
    }
}
