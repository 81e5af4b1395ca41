// IP addresses: the raw keldon_ipaddr record with its text forms and tests, the keldon_ip
// object around one, address ranges (keldon_iprange) and the machine's interface addresses
// (keldon_ifaddr).
//
// Families are the system's AF_INET and AF_INET6. Routines return 1/0 (or null) and set
// the calling thread's last error; none throws.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "runtime/object.h"

struct keldon_mempool;
struct keldon_string;
struct keldon_array;

// Family, then 16 address bytes in network order; IPv4 uses the first 4.
struct keldon_ipaddr {
    uint16_t family;
    uint8_t bytes[16];
};
static_assert(sizeof(keldon_ipaddr) == 18, "family and 16 bytes, no padding");

// Room for every text keldon_ipaddr_to_text writes, terminator included.
inline constexpr size_t KELDON_IPADDR_TEXT_SIZE = 46;

// ---- raw addresses -------------------------------------------------------------------

// Writes the text form of an address into buf. IPv4 is dotted decimal; IPv6 is eight
// lower-case hexadecimal groups with the first longest run of two or more zero groups
// written "::" and IPv4-compatible (::a.b.c.d) and IPv4-mapped (::ffff:a.b.c.d) addresses
// ending in dotted form. With mapped_v4 set an IPv4-mapped address is written as its plain
// IPv4 address. Returns buf, or null: ENOSPC when buf cannot hold the text and its
// terminator, EAFNOSUPPORT for another family, EINVAL for null bytes or buffer.
char* keldon_ipaddr_format(int family, const uint8_t* bytes, char* buf, size_t size, int mapped_v4) noexcept;
// keldon_ipaddr_format of the record with mapped_v4 set, into a buffer of
// KELDON_IPADDR_TEXT_SIZE bytes. Null with EINVAL for a null address or buffer.
char* keldon_ipaddr_to_text(const keldon_ipaddr* addr, char* buf) noexcept;

// Parses IPv4 text (exactly four decimal parts, each 0..255, leading zeros allowed) for
// AF_INET, or IPv6 text (RFC 4291 section 2.2, optional dotted IPv4 tail; no brackets,
// zone or prefix) for AF_INET6, writing 4 or 16 bytes to out only on success. 1 on
// success; 0 with EINVAL when the text does not parse; -1 with EAFNOSUPPORT for another
// family.
int keldon_ipaddr_parse_raw(int family, const char* text, uint8_t* out) noexcept;
// "*" gives IPv4 0.0.0.0, dotted IPv4 text an AF_INET address, anything else is parsed as
// IPv6 text. 1/0 (EINVAL); on failure the record is left as it was.
int keldon_ipaddr_parse(keldon_ipaddr* addr, const char* text) noexcept;
// AF_INET with the four bytes in the given order (the other twelve cleared).
void keldon_ipaddr_set_v4(keldon_ipaddr* addr, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) noexcept;
// Copies 4 (AF_INET) or 16 (AF_INET6) bytes. 1/0: EINVAL for null arguments,
// EAFNOSUPPORT for another family; the record is unchanged on failure.
int keldon_ipaddr_set_raw(keldon_ipaddr* addr, int family, const uint8_t* bytes) noexcept;
// Copies the record; a null source gives IPv4 0.0.0.0. A null destination is ignored.
void keldon_ipaddr_copy(keldon_ipaddr* dst, const keldon_ipaddr* src) noexcept;
// The family; AF_INET6 for a null address.
int keldon_ipaddr_family(const keldon_ipaddr* addr) noexcept;
// 1 for the same family (AF_INET or AF_INET6) and the same 4 or 16 bytes; 0 otherwise,
// also when either is null.
int keldon_ipaddr_equal(const keldon_ipaddr* a, const keldon_ipaddr* b) noexcept;
// 1 for a null address, an all-zero address of its family, or another family.
int keldon_ipaddr_is_any(const keldon_ipaddr* addr) noexcept;
// A mask of prefix leading one-bits for the family (-1: the full 32 or 128). 1/0: EINVAL
// for a null address or a prefix outside -1..32 (IPv4) or -1..128 (IPv6), EAFNOSUPPORT
// for another family; the record is unchanged on failure.
int keldon_ipaddr_make_mask(keldon_ipaddr* addr, int family, int prefix) noexcept;
// 1 when the masked address lies between the masked low and high addresses, all four of
// one family. An IPv4-mapped IPv6 address is tested as its IPv4 address against an IPv4
// range; an IPv4 address is never in an IPv6 range. 0 for null arguments.
int keldon_ipaddr_match_range(const keldon_ipaddr* addr, const keldon_ipaddr* low, const keldon_ipaddr* high,
                              const keldon_ipaddr* mask) noexcept;
// The same test without the IPv4-mapped case.
int keldon_ipaddr_in_range(const keldon_ipaddr* addr, const keldon_ipaddr* low, const keldon_ipaddr* high,
                           const keldon_ipaddr* mask) noexcept;

// ---- IP objects ----------------------------------------------------------------------
// A null object fails with EINVAL unless said otherwise.

// Never listed in a registry: the creator releases it.
struct keldon_ip : keldon_object {
    keldon_ipaddr addr;
};

// A new object holding IPv4 0.0.0.0 (one reference for the caller). Null on failure.
keldon_ip* keldon_ip_new(keldon_mempool* pool, uint32_t flags) noexcept;
// The same in the calling thread's current pool, flags 0.
keldon_ip* keldon_ip_create() noexcept;
// keldon_ipaddr_parse; 0 with EINVAL for null text or text that does not parse.
int keldon_ip_parse(keldon_ip* ip, const char* text) noexcept;
// Appends keldon_ipaddr_to_text of the address. 1/0 (EINVAL, or the string's error).
int keldon_ip_to_string(const keldon_ip* ip, keldon_string* out) noexcept;
// Copies the raw address in; null gives 0.0.0.0. 1/0.
int keldon_ip_set(keldon_ip* ip, const keldon_ipaddr* addr) noexcept;
// Copies the address out. 1/0 (EINVAL also for a null out).
int keldon_ip_get(const keldon_ip* ip, keldon_ipaddr* out) noexcept;
// Copies the source's address; a null source gives 0.0.0.0. 1/0.
int keldon_ip_copy(keldon_ip* dst, const keldon_ip* src) noexcept;
// keldon_ipaddr_equal of the two addresses; 0 (EINVAL) when either is null.
int keldon_ip_equal(const keldon_ip* a, const keldon_ip* b) noexcept;
// 0 (EINVAL) when the object is null.
int keldon_ip_equal_raw(const keldon_ip* ip, const keldon_ipaddr* addr) noexcept;
// keldon_ipaddr_is_any of the address; 0 (EINVAL) for a null object.
int keldon_ip_is_any(const keldon_ip* ip) noexcept;

// ---- IP ranges -----------------------------------------------------------------------

// Low, high and mask, always of one family.
struct keldon_iprange : keldon_object {
    keldon_ipaddr low;
    keldon_ipaddr high;
    keldon_ipaddr mask;
};

// A range parsed from text:
//   address                      one address ("*" alone: every IPv4 address)
//   low-high                     both ends included
//   ...[/prefix | /mask]         a prefix length or a mask address after either form
//   a.b.*, a.*.c.*               IPv4 wildcards: "*" parts and missing parts match any byte
// Null with ERANGE when the text does not parse (the half-made object is released).
keldon_iprange* keldon_iprange_new(keldon_mempool* pool, uint32_t flags, const char* text) noexcept;
keldon_iprange* keldon_iprange_create(const char* text) noexcept;
// Replaces the range with the parsed text. 1/0: EINVAL for a null range, ERANGE when the
// text does not parse (the range is then unchanged).
int keldon_iprange_parse(keldon_iprange* range, const char* text) noexcept;
// keldon_ipaddr_match_range of the address in the range. 1/0; EINVAL when either is null.
int keldon_iprange_contains(const keldon_iprange* range, const keldon_ip* ip) noexcept;

// ---- interface addresses -------------------------------------------------------------

// One address of a network interface; on Linux both strings hold the interface name.
// The object owns the two strings.
struct keldon_ifaddr : keldon_object {
    keldon_ipaddr addr;
    keldon_string* name;
    keldon_string* description;
};

// Appends one keldon_ifaddr (in the array's pool, never registered) per address of a
// running interface, in the order the system lists them; the array should release its
// items. 1/0 with the errno of getifaddrs; an entry that cannot be made is skipped.
int keldon_ifaddr_list_load(keldon_array* list) noexcept;
// Appends one object for an AF_INET or AF_INET6 socket address; another family is skipped
// with result 1. 1/0: EINVAL for a null array or address, or the creation error.
int keldon_ifaddr_list_add(keldon_array* list, int family, const sockaddr* sa, const char* description,
                           const char* name) noexcept;
// A new object with copies of the address (null: 0.0.0.0) and texts (null: empty). Null
// on failure.
keldon_ifaddr* keldon_ifaddr_new(keldon_mempool* pool, uint32_t flags, const keldon_ipaddr* addr,
                                 const char* description, const char* name) noexcept;
// Borrowed strings; null with EINVAL for a null object.
keldon_string* keldon_ifaddr_interface_name(const keldon_ifaddr* ifa) noexcept;
keldon_string* keldon_ifaddr_description(const keldon_ifaddr* ifa) noexcept;
// Copies the address into the IP object. 1/0 (EINVAL for null arguments).
int keldon_ifaddr_get_ip(const keldon_ifaddr* ifa, keldon_ip* ip) noexcept;
