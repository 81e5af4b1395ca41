// The ISAPI emulation: shared libraries that export the ISAPI entry points
// (gateways/isapi_abi.h) answer requests inside the server process. Each library is loaded
// once per server process by the first request that names it and kept in a process-wide
// list; every request gets an extension control block whose callbacks
// (GetServerVariable, ReadClient, WriteClient, ServerSupportFunction) work on the engine's
// request and response, and HttpExtensionProc runs on the request's thread. Every step
// can be traced in the ISAPI debug log.
//
// Lock rule: the list (a keldon_vector of extension pointers, made with its own recursive
// mutex) is locked only while an extension is looked up or loaded. An extension record
// keeps its address for its whole life; its use count changes atomically outside the lock.
// A library is unloaded only when the list is freed and no request is in it: the last
// request out of a library whose list went unloads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "gateways/isapi_abi.h"

struct keldon_file;
struct keldon_mempool;
struct keldon_request;
struct keldon_strmap;
struct keldon_vector;

// Body bytes read before HttpExtensionProc is called.
inline constexpr uint32_t KELDON_ISAPI_PREFETCH = 49152;
// Longest debug log line, without its line feed.
inline constexpr uint32_t KELDON_ISAPI_LOG_LINE = 590;

// One loaded library.
struct keldon_isapi_extension {
    std::string name;  // the library path as passed (the key, compared ignoring case)
    void* handle;      // null once unloaded
    HSE_VERSION_INFO version;
    PFN_GETEXTENSIONVERSION get_extension_version;
    PFN_HTTPEXTENSIONPROC extension_proc;
    PFN_TERMINATEEXTENSION terminate_extension;  // or null
    std::atomic<uint32_t> use_count;             // 1 for the list while it holds it, 1 per request in it
    PFN_DLLMAIN dll_main;                        // or null
    uint32_t thread_notify;                      // DllMain around each request: 1
    uint32_t prefetch_limit;
};

// A new empty list in the pool (own mutex, keldon_isapi_unload as element free routine),
// one reference. Null with the pool's error.
keldon_vector* keldon_isapi_list_create(keldon_mempool* pool) noexcept;

// Runs one request on the library (loaded first when the list has none of that name); the
// outcome is the response it leaves. A library that cannot be loaded (no such file, one
// that group or others may write, a missing entry point, a DllMain or GetExtensionVersion
// that refuses) gives 500 and "Cannot load %s: %s" in the log; a refused thread attach or
// a prefetch buffer that cannot be had gives 500 without calling the extension; its
// result 4 (or one outside 0 to 4) gives 500 unless it set its own status.
void keldon_isapi_handle_request(keldon_request* request, keldon_vector* list, const char* library,
                                 uint32_t type, const keldon_strmap* environment, uint32_t debuglevel,
                                 keldon_file* log) noexcept;

// The list's element free routine (the list goes at server shutdown): gives up the list's
// use; a library no request is in is told to unload (TerminateExtension with
// HSE_TERM_MUST_UNLOAD, DllMain with DLL_PROCESS_DETACH) and closed.
int keldon_isapi_unload(void* element) noexcept;

// The callbacks the control block carries, under the interface's names. ConnID is the
// request's context; FALSE comes with errno set: EIO for an unknown variable, ESRCH for a
// buffer too small, EPERM for a request code not supported.
BOOL GetServerVariable(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize) noexcept;
BOOL ReadClient(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize) noexcept;
BOOL WriteClient(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved) noexcept;
BOOL ServerSupportFunction(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize,
                           LPDWORD lpdwDataType) noexcept;
