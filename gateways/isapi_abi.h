// The ISAPI extension interface as extensions see it: the 64-bit extension control block,
// the version block, the records of the support functions, the entry points' types and
// the request codes and results, in the ISAPI names. An extension is a shared library
// exporting "GetExtensionVersion" and "HttpExtensionProc", optionally "TerminateExtension"
// and "DllMain"; it reaches the server only through the control block's callbacks.
//
// Plain C layout, nothing else included: extensions built apart from the server include
// this header alone.
#pragma once

#include <cstddef>
#include <cstdint>

using DWORD = uint32_t;
using BOOL = int32_t;
using HCONN = void*;
using LPVOID = void*;
using LPDWORD = DWORD*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPBYTE = uint8_t*;

inline constexpr BOOL ISAPI_TRUE = 1;
inline constexpr BOOL ISAPI_FALSE = 0;

// Results of HttpExtensionProc.
inline constexpr DWORD HSE_STATUS_SUCCESS = 1;
inline constexpr DWORD HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;
inline constexpr DWORD HSE_STATUS_PENDING = 3;
inline constexpr DWORD HSE_STATUS_ERROR = 4;

// Request codes of ServerSupportFunction.
inline constexpr DWORD HSE_REQ_SEND_URL_REDIRECT_RESP = 1;
inline constexpr DWORD HSE_REQ_SEND_URL = 2;
inline constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER = 3;
inline constexpr DWORD HSE_REQ_DONE_WITH_SESSION = 4;
inline constexpr DWORD HSE_REQ_MAP_URL_TO_PATH = 1001;
inline constexpr DWORD HSE_REQ_GET_SSPI_INFO = 1002;
inline constexpr DWORD HSE_APPEND_LOG_PARAMETER = 1003;
inline constexpr DWORD HSE_REQ_IO_COMPLETION = 1005;
inline constexpr DWORD HSE_REQ_TRANSMIT_FILE = 1006;
inline constexpr DWORD HSE_REQ_REFRESH_ISAPI_ACL = 1007;
inline constexpr DWORD HSE_REQ_IS_KEEP_CONN = 1008;
inline constexpr DWORD HSE_REQ_ASYNC_READ_CLIENT = 1010;
inline constexpr DWORD HSE_REQ_GET_IMPERSONATION_TOKEN = 1011;
inline constexpr DWORD HSE_REQ_MAP_URL_TO_PATH_EX = 1012;
inline constexpr DWORD HSE_REQ_ABORTIVE_CLOSE = 1014;
inline constexpr DWORD HSE_REQ_GET_CERT_INFO_EX = 1015;
inline constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER_EX = 1016;
inline constexpr DWORD HSE_REQ_CLOSE_CONNECTION = 1017;
inline constexpr DWORD HSE_REQ_IS_CONNECTED = 1018;
inline constexpr DWORD HSE_REQ_EXTENSION_TRIGGER = 1020;
inline constexpr DWORD HSE_REQ_VECTOR_SEND = 1022;
inline constexpr DWORD HSE_REQ_MAP_UNICODE_URL_TO_PATH = 1023;
inline constexpr DWORD HSE_REQ_MAP_UNICODE_URL_TO_PATH_EX = 1024;
inline constexpr DWORD HSE_REQ_EXEC_URL = 1026;
inline constexpr DWORD HSE_REQ_GET_EXEC_URL_STATUS = 1027;
inline constexpr DWORD HSE_REQ_SEND_CUSTOM_ERROR = 1028;
inline constexpr DWORD HSE_REQ_IS_IN_PROCESS = 1030;

// Reasons of DllMain.
inline constexpr DWORD DLL_PROCESS_ATTACH = 0;
inline constexpr DWORD DLL_THREAD_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_DETACH = 2;
inline constexpr DWORD DLL_PROCESS_DETACH = 3;

// Flags of TerminateExtension.
inline constexpr DWORD HSE_TERM_ADVISORY_UNLOAD = 1;
inline constexpr DWORD HSE_TERM_MUST_UNLOAD = 2;

inline constexpr DWORD HSE_LOG_BUFFER_LEN = 80;
inline constexpr DWORD HSE_MAX_EXT_DLL_NAME_LEN = 256;
// Path room of HSE_URL_MAPEX_INFO.
inline constexpr DWORD HSE_MAPEX_PATH_LEN = 1024;

struct HSE_VERSION_INFO {
    DWORD dwExtensionVersion;
    char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};
static_assert(sizeof(HSE_VERSION_INFO) == 260, "the version block is 260 bytes");

struct EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;
    DWORD dwVersion;
    HCONN ConnID;
    DWORD dwHttpStatusCode;
    char lpszLogData[HSE_LOG_BUFFER_LEN];
    LPSTR lpszMethod;
    LPSTR lpszQueryString;
    LPSTR lpszPathInfo;
    LPSTR lpszPathTranslated;
    DWORD cbTotalBytes;
    DWORD cbAvailable;
    LPBYTE lpbData;
    LPSTR lpszContentType;
    BOOL (*GetServerVariable)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL (*WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
    BOOL (*ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL(*ServerSupportFunction)
    (HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize, LPDWORD lpdwDataType);
};
static_assert(sizeof(EXTENSION_CONTROL_BLOCK) == 192, "the 64-bit control block is 192 bytes");
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszMethod) == 104, "control block layout");
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes) == 136, "control block layout");
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, GetServerVariable) == 160, "control block layout");

// The buffer of HSE_REQ_SEND_RESPONSE_HEADER_EX.
struct HSE_SEND_HEADER_EX_INFO {
    LPCSTR pszStatus;
    LPCSTR pszHeader;
    DWORD cchStatus;
    DWORD cchHeader;
    BOOL fKeepConn;
};

// The data-type block of HSE_REQ_MAP_URL_TO_PATH_EX.
struct HSE_URL_MAPEX_INFO {
    char lpszPath[HSE_MAPEX_PATH_LEN];
    DWORD dwFlags;
    DWORD cchMatchingPath;
    DWORD cchMatchingURL;
    DWORD dwReserved1;
    DWORD dwReserved2;
};

// The entry points.
using PFN_GETEXTENSIONVERSION = BOOL (*)(HSE_VERSION_INFO* pVer);
using PFN_HTTPEXTENSIONPROC = DWORD (*)(EXTENSION_CONTROL_BLOCK* pECB);
using PFN_TERMINATEEXTENSION = BOOL (*)(DWORD dwFlags);
using PFN_DLLMAIN = BOOL (*)(void* hinstDLL, DWORD fdwReason, LPVOID lpvReserved);
