// XML document model: a tree of reference-counted nodes with attributes in a name/value
// list, path lookups with typed readers, a serialiser that writes a tree back as text,
// and a parser that builds a tree from the expat parser's events.
//
// Nodes are not locked: a tree is used by one thread at a time, or under its owner's
// lock. A parser object is used by one thread. Getters that return a node or a string
// return it retained (the caller releases it); when the field is empty they return null
// with last error 0. A null node gives EINVAL.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_file;
struct keldon_mempool;
struct keldon_string;
struct keldon_strmap;
struct keldon_array;
struct XML_ParserStruct;

// Node types: bit values, combined into masks for lookups.
inline constexpr int32_t KELDON_XMLNODE_ELEMENT = 1;
inline constexpr int32_t KELDON_XMLNODE_TEXT = 2;
inline constexpr int32_t KELDON_XMLNODE_CDATA = 4;
inline constexpr int32_t KELDON_XMLNODE_COMMENT = 8;
inline constexpr int32_t KELDON_XMLNODE_PI = 16;
inline constexpr int32_t KELDON_XMLNODE_DECLARATION = 32;

// Elements nested deeper than this below the parser's "ROOT" make a document malformed:
// every tree operation recurses once per level, and the deepest accepted tree must leave
// most of a 128 KB thread stack to its caller (real documents nest about ten levels).
inline constexpr int32_t KELDON_XML_MAX_DEPTH = 128;

struct keldon_xmlnode : keldon_object {
    int32_t type;
    int32_t extra;              // declarations: standalone + 1 (0 not given, 1 "no", 2 "yes"); else 0
    int32_t line;               // from 1 as the parser reports it; 0 for nodes built in memory
    int32_t column;             // from 0; 0 for nodes built in memory
    keldon_strmap* attributes;  // case-insensitive, document order, duplicates kept; or null
    keldon_string* name;        // element name; content of text, CDATA, comment; PI target; version
    keldon_string* value;       // PI data; declaration encoding; else null
    keldon_array* children;     // retained children in order, or null
    keldon_xmlnode* parent;     // not retained
};

// ---- nodes -------------------------------------------------------------------------------

// A new node with copies of the texts (null: none); its strings and lists will live in
// the pool with KELDON_OBJ_UNREGISTERED. Null on failure (the pool's error).
keldon_xmlnode* keldon_xmlnode_new(keldon_mempool* pool, uint32_t flags, const char* name, const char* value,
                                   int32_t type, int32_t extra, int32_t line, int32_t column) noexcept;
// The same in the calling thread's current pool with flags 0.
keldon_xmlnode* keldon_xmlnode_create(const char* name, const char* value, int32_t type, int32_t extra,
                                      int32_t line, int32_t column) noexcept;
// Deep copy (type, extra, name, value, attributes; line and column 0; every child cloned
// and appended). Null on any failure, with nothing left over.
keldon_xmlnode* keldon_xmlnode_clone_in(keldon_mempool* pool, uint32_t flags,
                                        const keldon_xmlnode* node) noexcept;
keldon_xmlnode* keldon_xmlnode_clone(const keldon_xmlnode* node) noexcept;

// The field; -1 for a null node.
int32_t keldon_xmlnode_type(const keldon_xmlnode* node) noexcept;
int32_t keldon_xmlnode_extra(const keldon_xmlnode* node) noexcept;
int32_t keldon_xmlnode_line(const keldon_xmlnode* node) noexcept;
int32_t keldon_xmlnode_column(const keldon_xmlnode* node) noexcept;

// Retained; null with error 0 when detached or empty.
keldon_xmlnode* keldon_xmlnode_parent(const keldon_xmlnode* node) noexcept;
keldon_string* keldon_xmlnode_name(const keldon_xmlnode* node) noexcept;
keldon_string* keldon_xmlnode_value(const keldon_xmlnode* node) noexcept;

// 0 when there are no children; -1 for a null node.
int32_t keldon_xmlnode_child_count(const keldon_xmlnode* node) noexcept;
// Retained. Null: EINVAL when there are no children, ERANGE past the end.
keldon_xmlnode* keldon_xmlnode_child(const keldon_xmlnode* node, uint32_t index) noexcept;
// The child's index; -1 when it is not one of the children, or with EINVAL for a null
// argument.
int32_t keldon_xmlnode_child_index(const keldon_xmlnode* node, const keldon_xmlnode* child) noexcept;
// Exchanges two children in place. 1/0: EINVAL without children, ERANGE.
int keldon_xmlnode_swap_children(keldon_xmlnode* node, uint32_t a, uint32_t b) noexcept;
// The n-th child (from 0) whose type is in the mask and whose name compares equal under
// keldon_string_compare with the flags (the child's name first); any name when null.
// Retained; null with ENOENT when there is none.
keldon_xmlnode* keldon_xmlnode_find_child(const keldon_xmlnode* node, const char* name, uint32_t flags,
                                          uint32_t mask, uint32_t n) noexcept;

// Appends the child (a declaration goes first), moving it from a former parent. 1/0:
// EINVAL for a null argument or when the child is the node itself or one of its
// ancestors; ENOENT when the former parent does not hold it; the pool's error.
int keldon_xmlnode_append_child(keldon_xmlnode* node, keldon_xmlnode* child) noexcept;
// Detaches the child and drops the node's reference to it. 1/0: EINVAL, ENOENT when
// the child is not the node's.
int keldon_xmlnode_remove_child(keldon_xmlnode* node, keldon_xmlnode* child) noexcept;
// Adds character content: merged into the last child when it is of the same kind (text,
// or CDATA with the flag), else a new child in the node's pool. The child, retained;
// null on failure (EINVAL for null bytes).
keldon_xmlnode* keldon_xmlnode_append_text(keldon_xmlnode* node, const char* bytes, uint64_t length,
                                           int cdata) noexcept;
// Appends the bytes to the node's own name field (the content of text, CDATA and
// comment nodes), creating it when missing. 1/0.
int keldon_xmlnode_append_text_raw(keldon_xmlnode* node, const char* bytes, uint64_t length) noexcept;

// Appends an attribute (duplicates stay). 1/0: ENOENT for a node that is not an element.
int keldon_xmlnode_set_attr(keldon_xmlnode* node, const char* name, const char* value) noexcept;
// Number of attributes; -1 for a null node.
int32_t keldon_xmlnode_attr_count(const keldon_xmlnode* node) noexcept;
// Retained; null with ERANGE for a bad index.
keldon_string* keldon_xmlnode_attr_name_at(const keldon_xmlnode* node, uint32_t index) noexcept;
keldon_string* keldon_xmlnode_attr_value_at(const keldon_xmlnode* node, uint32_t index) noexcept;
// Value of the first attribute of that name (without regard to case), retained; null
// with ENOENT when absent.
keldon_string* keldon_xmlnode_attr_get(const keldon_xmlnode* node, const char* name) noexcept;

// Collapses white space in text nodes (and, with the flag, in attribute values and the
// declaration's version and encoding) and removes text children left empty, through
// the whole tree. CDATA, comments and processing instructions stay as they are. 1.
int keldon_xmlnode_normalize(keldon_xmlnode* node, int attributes) noexcept;

// ---- paths -------------------------------------------------------------------------------

// Looks up a path of segments separated by sep: a segment beginning with a digit is an
// index into all children (then, failing below it with ENOENT, a name); otherwise every
// child element of exactly that name is tried in document order with the rest of the
// path (depth first, backtracking). The node addressed, retained; null with ENOENT when
// none matches, ERANGE for an index past the end. rest and last (either may be null)
// receive where the last branch tried stopped: the unmatched rest of the path and the
// node it was searched in (borrowed).
keldon_xmlnode* keldon_xmlnode_find(const keldon_xmlnode* node, const char* path, char sep, const char** rest,
                                    const keldon_xmlnode** last) noexcept;
// The text addressed by the path, retained: the content of a text or CDATA node; or, when
// the path does not match, from its unmatched rest on the last node reached: "@name" an
// attribute value, "@N" the N-th attribute's value (ERANGE past the end), "text()" the
// concatenated text and CDATA children of an element, as a new string in the thread's
// current pool (or a text node's content). Null otherwise (ENOENT).
keldon_string* keldon_xmlnode_get_value(const keldon_xmlnode* node, const char* path, char sep) noexcept;
// No value: *out = def, 1. An empty value stores 0, a decimal number (leading blanks and
// a sign allowed) its value, result 1. A value that is not wholly such a number gives 0
// with EINVAL, one outside -2147483648..4294967295 0 with ERANGE (values above
// 2147483647 wrap as the unsigned conversion does, 4294967295 reading as -1); *out is
// then unchanged.
int keldon_xmlnode_get_int(const keldon_xmlnode* node, const char* path, char sep, int32_t* out,
                           int32_t def) noexcept;
// No value: *out = def, 1. "yes" gives 1 and "no" gives 0 (white space collapsed first,
// letter case significant), result 1; anything else 0 with EINVAL, *out unchanged.
int keldon_xmlnode_get_bool(const keldon_xmlnode* node, const char* path, char sep, int32_t* out,
                            int32_t def) noexcept;
// Appends the node's path: "/" and the element name per level, with "@N" where the parent
// holds two or more elements of that name; a parentless node contributes nothing. 1/0.
int keldon_xmlnode_path(const keldon_xmlnode* node, keldon_string* out) noexcept;

// ---- writing -----------------------------------------------------------------------------

// Text and attribute values are written with & < > " ' as entity references, carriage
// returns (and, in attribute values, tabs and line feeds) as character references, and
// characters that XML 1.0 cannot carry at all (other control characters, bytes that are
// not UTF-8, U+FFFE and U+FFFF) as U+FFFD, so that the text always parses back. A
// declaration is written with encoding "UTF-8" whatever encoding it names, since the
// tree holds UTF-8. A node that cannot be written as well-formed XML (a name that is not
// an XML name, a duplicate attribute name, a comment holding "--" or ending in "-", a
// processing instruction whose data holds "?>") fails the write with EINVAL.

struct keldon_xmlwriter;
// Gets each piece of the text; 1 goes on, 0 stops the write.
using keldon_xmlwrite_fn = int (*)(const keldon_xmlnode* node, int32_t depth, keldon_xmlwriter* writer,
                                   const char* bytes, uint64_t length);
struct keldon_xmlwriter {
    keldon_xmlwrite_fn write;
    void* context;
};

// Serialises the tree into the file, indented with one tab per depth. 1/0: the first
// failing write's error stops the whole write.
int keldon_xmlnode_write(const keldon_xmlnode* node, int32_t depth, keldon_file* file) noexcept;
// The same text without indentation, piece by piece through the writer; stops at the
// first failure. Nodes of unknown types write nothing.
int keldon_xmlnode_write_cb(const keldon_xmlnode* node, int32_t depth, keldon_xmlwriter* writer) noexcept;
// keldon_xmlnode_write_cb appending to the string.
int keldon_xmlnode_to_string(const keldon_xmlnode* node, keldon_string* out) noexcept;
// Debug listing of the tree through keldon_debug_print, two spaces per level.
void keldon_xmlnode_dump(const keldon_xmlnode* node, int32_t depth) noexcept;

// Called with the new file before anything is written into it (to give it its owner);
// 0 cancels the save, keeping the routine's last error.
using keldon_xmlsave_fn = int (*)(keldon_file* file, void* argument);

// Writes a document (the parser's "ROOT" node) to the path, replacing the file
// atomically: a new file (mode 0600) in the same folder receives a fresh declaration
// (version "1.0", encoding "UTF-8") and every top-level node but declarations at depth 0,
// is flushed to disk and renamed over the path. 1/0: the first error of any step
// (EINVAL for null arguments, the system's error, the write's error); a failed save
// leaves the old file whole and removes the new one.
int keldon_xmlnode_save(const keldon_xmlnode* document, const char* path, keldon_xmlsave_fn prepare,
                        void* argument) noexcept;

// ---- parser ------------------------------------------------------------------------------

struct keldon_xmlparser : keldon_object {
    XML_ParserStruct* parser;
    keldon_mempool* pool;     // where nodes are created
    keldon_xmlnode* root;     // the "ROOT" element holding the document; null before the first piece
    keldon_xmlnode* current;  // the node receiving new children
    int32_t error_line;       // where the last failure occurred
    int32_t error_column;
    const char* error_text;  // static message of the last failure, or null
    int32_t state;           // 0 parsing, 1 finished, 2 failed
    int32_t depth;           // elements open below "ROOT"
    int32_t fault;           // error of a handler that could not build the tree, or 0
};

// A new parser (default encoding detection). Null on failure: the pool's error, ENOMEM.
keldon_xmlparser* keldon_xmlparser_new(keldon_mempool* pool, uint32_t flags) noexcept;
// Parses the next piece; a null or empty piece finishes the document, which must then
// be complete. 1 when accepted. 0 with KELDON_ERR_PARSE for malformed or truncated XML
// (error line, column and text kept; every later piece fails the same way), ENOMEM when
// the tree cannot be built, EINVAL for a null parser.
int keldon_xmlparser_feed(keldon_xmlparser* parser, const char* bytes, uint64_t length) noexcept;
// Opens the file read-only and feeds it in pieces of 1024 bytes, then finishes. 1/0: the
// system's error when the file cannot be opened or read, else as keldon_xmlparser_feed.
int keldon_xmlparser_parse_file(keldon_xmlparser* parser, const char* path) noexcept;
// The "ROOT" element of a finished document, retained (it outlives the parser). Null
// with error 0 before anything was fed, KELDON_ERR_PARSE after a failure (there is no
// partial tree), EAGAIN before the document was finished.
keldon_xmlnode* keldon_xmlparser_root(const keldon_xmlparser* parser) noexcept;
