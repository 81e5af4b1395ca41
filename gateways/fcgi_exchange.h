// One FastCGI exchange, the web server's side of protocol version 1 in the responder role:
// one request of the engine on a new connection to a process or remote server chosen by
// gateways/fcgi.h. It sends BEGIN_REQUEST, the CGI variables as the PARAMS stream and the
// body as the STDIN stream, and while the body goes out it reads the answer: STDOUT into
// the engine's CGI header parser and then the response, STDERR into the FastCGI debug log,
// up to END_REQUEST. Before a process's first exchange it asks the process for its
// capacity with GET_VALUES; interpreters with the alias exchange are also told the hosts'
// path aliases in a record type of the server's own. The records are made and read by
// gateways/fcgi_record.h; this code only moves bytes between the socket, the codec and the
// response.
//
// An exchange runs on its request's thread without the list's lock; it takes the lock
// only where it says so. Every record from the peer is checked before it is used: a bad
// version, another request's id, a record cut short by the end of the connection, a
// connection that ends without END_REQUEST, a header block that never ends or passes
// KELDON_SCRIPT_HEADER_MAX bytes, and a time-out, end the exchange with 502 (504 for the
// time-out) while the response's head has not gone out, and cut the response off after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateways/fcgi.h"

struct keldon_file;
struct keldon_request;
struct keldon_socket;
struct keldon_strmap;

// Most bytes of a script's header block (FastCGI STDOUT, ISAPI header texts).
inline constexpr uint64_t KELDON_SCRIPT_HEADER_MAX = 65536;
// Body bytes one STDIN record carries.
inline constexpr uint32_t KELDON_FCGI_STDIN_PIECE = 4096;

// One exchange, kept in its slot's list from keldon_fcgi_new_request to
// keldon_fcgi_free_request.
struct keldon_fcgi_request {
    keldon_fcgi_process* slot;
    keldon_socket* socket;    // the exchange's connection, or null
    keldon_request* request;  // null for a query, and once freed
    uint16_t request_id;
    uint32_t ruid;
    uint32_t io_timeout;  // ms
    uint32_t connect_timed_out;
    uint32_t query_first;        // the slot had not been queried when the exchange was made
    uint32_t connected;          // the connection was made: the request counts against the slot
    int32_t remaining_at_start;  // the slot's remaining requests when the exchange was made
    std::vector<uint8_t> out;    // STDIN bytes framed and not yet written
    size_t out_sent;
    uint32_t body_ended;  // the empty STDIN record is framed
};

// A new exchange on the slot (list locked): request id = the slot's exchanges with this
// one, the next serial, active raised by one. Null with ENOMEM.
keldon_fcgi_request* keldon_fcgi_new_request(keldon_fcgi_process* slot, keldon_request* request) noexcept;
// Takes the exchange off its slot (list locked): an exchange that connected lowers the
// slot's remaining requests (unless unlimited) and stamps its last end; active goes down.
void keldon_fcgi_free_request(keldon_fcgi_request* exchange) noexcept;

// The PARAMS content of a request: every entry of its CGI environment in order (duplicates
// kept); for type 1 PATH_INFO = SCRIPT_NAME and PATH_TRANSLATED = SCRIPT_FILENAME; else,
// with the type's bit 0x1000, X_KELDON_FCGI_PARENT_PATHS = "on" (each the value of the
// first entry of its name, else a pair at the end). Encoded as pairs into out. 1/0 with
// the environment's error.
int keldon_fcgi_build_params(keldon_request* request, uint32_t type, std::vector<uint8_t>* out) noexcept;

// Runs the exchange (list not locked): the first query when due, the connection, the
// request and its body, the answer into the response. 1 when the request was sent
// (whatever became of the answer), 0 when it was not (connect, BEGIN_REQUEST or PARAMS
// failed, or the first query did), with nothing sent to the client.
int keldon_fcgi_request_process(keldon_fcgi_request* exchange, const std::vector<uint8_t>& params,
                                keldon_file* stderr_log, keldon_array* servers) noexcept;

// The steps. connect: a new socket to the slot's server (its socket path, else its address
// and port) with the exchange's time-out. 1/0; connect_timed_out tells a time-out.
int keldon_fcgi_connect(keldon_fcgi_request* exchange) noexcept;
void keldon_fcgi_disconnect(keldon_fcgi_request* exchange) noexcept;
// The pairs of the table (null: none) as a stream of records of the type, then its empty
// record. 1/0.
int keldon_fcgi_send_table(keldon_fcgi_request* exchange, uint8_t type, uint16_t request_id,
                           const keldon_strmap* table) noexcept;
// Frames the next piece of the request body (at most KELDON_FCGI_STDIN_PIECE bytes) as a
// STDIN record into the exchange's output, after what of it is still unsent, or the empty
// record at the end of the body (also after a body that cannot be read). 1 while there was
// something to frame.
int keldon_fcgi_send_stdin(keldon_fcgi_request* exchange) noexcept;
// Sets (replaces) an entry of the table for each pair of the bytes, up to the first that
// runs past their end. 1.
int keldon_fcgi_decode_table(const keldon_fcgi_request* exchange, const uint8_t* bytes, size_t n,
                             keldon_strmap* table) noexcept;
// A management exchange on its own connection: the table's names (values emptied first
// unless no_reply) sent as the type, then, unless no_reply, one answer record read and,
// for GET_VALUES_RESULT, decoded into the table. 1 when the table was sent (answered or
// not), 0 when it could not be.
int keldon_fcgi_get_values(keldon_fcgi_process* slot, keldon_strmap* table, uint8_t type,
                           int no_reply) noexcept;
// Asks the slot's process for FCGI_MAX_CONNS, FCGI_MAX_REQS and FCGI_MPXS_CONNS (and, with
// the alias exchange, its alias, then tells it the hosts' aliases) and stores its capacity
// under the list's lock; a process that cannot be asked takes no new request. 1/0.
int keldon_fcgi_query_process(keldon_fcgi_process* slot, keldon_array* servers) noexcept;
