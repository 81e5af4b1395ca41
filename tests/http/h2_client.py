#!/usr/bin/python3
"""HTTP/2 client of the engine's tests.

Uploads go through the h2 library as a real client sends them; the hostile cases are
frames written by hand (HPACK from the hpack library), since no well-behaved client
sends them. One case per run. Prints one line per event the tests look at:

  settings ID=VALUE ...           the server's SETTINGS (not the ACK)
  interim stream=N status=S       a 1xx HEADERS frame
  response stream=N status=S bytes=N [match=0|1]
  rst stream=N code=C             RST_STREAM from the server
  goaway last=N code=C            GOAWAY from the server
  closed                          the server closed the connection

Usage: h2_client.py HOST PORT CAFILE|- CASE [ARG...]   (CAFILE "-": cleartext, prior knowledge)
       h2_client.py HOST PORT CAFILE|- repeat N EXPECT CASE [ARG...]
The second form runs the case N times, each on a connection of its own, and prints
"runs=N matched=K": K runs printed a line holding EXPECT. The first run that did not is
printed after it.
"""

import socket
import ssl
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events
import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4


captured = None  # the lines of the run being repeated, or None: printed at once


def out(line):
    if captured is not None:
        captured.append(line)
    else:
        print(line, flush=True)


def connect(host, port, ca):
    sock = socket.create_connection((host, int(port)), timeout=10)
    if ca == "-":
        return sock, "http"
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["h2"])
    tls = ctx.wrap_socket(sock, server_hostname="localhost")
    if tls.selected_alpn_protocol() != "h2":
        out("no-h2")
        sys.exit(1)
    return tls, "https"


def pattern(size):
    return bytes((i * 7 + i // 4096) % 251 for i in range(size))


# ---- uploads through the h2 library ---------------------------------------------------------

def upload(sock, scheme, mode, size, path):
    """POST of size bytes; mode: length | nolength | length-trailers | nolength-trailers."""
    body = pattern(size)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    headers = [(":method", "POST"), (":path", path), (":scheme", scheme), (":authority", "localhost")]
    if mode.startswith("length"):
        headers.append(("content-length", str(size)))
    trailers = mode.endswith("trailers")
    if trailers:
        headers.append(("te", "trailers"))
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, headers)
    sent, ended, done = 0, False, False
    status, received = None, bytearray()
    while not done:
        while sent < size:
            n = min(conn.local_flow_control_window(sid), size - sent, conn.max_outbound_frame_size)
            if n <= 0:
                break
            conn.send_data(sid, body[sent:sent + n])
            sent += n
        if sent == size and not ended:
            if trailers:
                conn.send_headers(sid, [("x-body-length", str(size))], end_stream=True)
            else:
                conn.end_stream(sid)
            ended = True
        sock.sendall(conn.data_to_send())
        data = sock.recv(65536)
        if not data:
            out("closed")
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RemoteSettingsChanged):
                out("settings " + " ".join(f"{int(k)}={v.new_value}" for k, v in ev.changed_settings.items()))
            elif isinstance(ev, h2.events.InformationalResponseReceived):
                out(f"interim stream={ev.stream_id} status={dict(ev.headers).get(':status')}")
            elif isinstance(ev, h2.events.ResponseReceived):
                status = dict(ev.headers).get(":status")
            elif isinstance(ev, h2.events.DataReceived):
                received += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                done = True
            elif isinstance(ev, h2.events.StreamReset):
                out(f"rst stream={ev.stream_id} code={int(ev.error_code)}")
                done = True
            elif isinstance(ev, h2.events.ConnectionTerminated):
                out(f"goaway last={ev.last_stream_id} code={int(ev.error_code)}")
                done = True
        sock.sendall(conn.data_to_send())
    if status is not None:
        out(f"response stream={sid} status={status} bytes={len(received)} match={int(bytes(received) == body)}")


# ---- hand-made frames ---------------------------------------------------------------------------

class Raw:
    def __init__(self, sock, scheme):
        self.sock, self.scheme = sock, scheme
        self.buf = b""
        self.enc, self.dec = hpack.Encoder(), hpack.Decoder()
        self.status, self.length = {}, {}
        self.ended, self.resets, self.goaway, self.closed = set(), {}, None, False
        self.broken = False

    def send(self, kind, flags, sid, payload=b""):
        # Once a write failed (the server went), nothing more is sent.
        if self.broken:
            return
        try:
            self.sock.sendall(struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, sid) + payload)
        except OSError:
            self.broken = True

    def open(self, settings=()):
        self.sock.sendall(PREFACE)
        self.send(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in settings))

    def block(self, path, method, extra=()):
        fields = [(":method", method), (":path", path), (":scheme", self.scheme), (":authority", "localhost")]
        return self.enc.encode(fields + list(extra))

    def request(self, sid, path="/a.txt", method="GET", end=True, extra=()):
        self.send(HEADERS, END_HEADERS | (END_STREAM if end else 0), sid, self.block(path, method, extra))

    def _read(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except (ConnectionError, ssl.SSLError, OSError):
                data = b""
            if not data:
                self.closed = True
                return None
            self.buf += data
        chunk, self.buf = self.buf[:n], self.buf[n:]
        return chunk

    def frame(self, deadline):
        head = self._read(9, deadline)
        if head is None:
            return None
        length = int.from_bytes(head[:3], "big")
        kind, flags, sid = head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
        payload = self._read(length, deadline) if length else b""
        if payload is None:
            return None
        self.note(kind, flags, sid, payload)
        return kind, flags, sid, payload

    def note(self, kind, flags, sid, payload):
        if kind == SETTINGS and not flags & ACK:
            pairs = [struct.unpack(">HI", payload[i:i + 6]) for i in range(0, len(payload), 6)]
            out("settings " + " ".join(f"{k}={v}" for k, v in pairs))
            self.send(SETTINGS, ACK, 0)
        elif kind == PING and not flags & ACK:
            self.send(PING, ACK, 0, payload)
        elif kind == HEADERS:
            fields = dict(self.dec.decode(payload))
            status = fields.get(":status")
            if status is not None and status.startswith("1"):
                out(f"interim stream={sid} status={status}")
            elif status is not None:
                self.status[sid] = status
        elif kind == DATA:
            self.length[sid] = self.length.get(sid, 0) + len(payload)
            if payload:
                # Keep both windows open for what was taken.
                inc = struct.pack(">I", len(payload))
                self.send(WINDOW_UPDATE, 0, 0, inc)
                if not flags & END_STREAM:
                    self.send(WINDOW_UPDATE, 0, sid, inc)
        elif kind == RST_STREAM:
            code = int.from_bytes(payload[:4], "big")
            self.resets[sid] = code
            out(f"rst stream={sid} code={code}")
        elif kind == GOAWAY:
            last, code = struct.unpack(">II", payload[:8])
            self.goaway = code
            out(f"goaway last={last & 0x7FFFFFFF} code={code}")
        if kind in (HEADERS, DATA) and flags & END_STREAM and sid in self.status:
            self.ended.add(sid)
            out(f"response stream={sid} status={self.status[sid]} bytes={self.length.get(sid, 0)}")

    def until(self, done, timeout=10.0):
        """Reads frames until done() holds, the server closes or the time is up."""
        deadline = time.monotonic() + timeout
        while not done():
            if self.frame(deadline) is None:
                break
        if self.closed:
            out("closed")
        return done()

    def answered(self, sid):
        return lambda: sid in self.ended or sid in self.resets

    def fetch(self, sid, path="/a.txt"):
        """A plain GET on a new stream of this connection, after a case."""
        self.request(sid, path)
        self.until(self.answered(sid))

    def settle(self):
        """The server's SETTINGS and the ACK of ours."""
        self.until(lambda: False, timeout=0.3)


def hostile(raw, case, args):
    u32 = lambda v: struct.pack(">I", v)
    gone = lambda: raw.goaway is not None or raw.closed
    if case == "settings-length":
        raw.open()
        raw.send(SETTINGS, 0, 0, b"\x00\x03\x00")
        raw.until(gone)
    elif case == "settings-push":
        raw.open(settings=[(2, 2)])
        raw.until(gone)
    elif case == "settings-window":
        raw.open(settings=[(4, 2**31)])
        raw.until(gone)
    elif case == "settings-frame-size":
        raw.open(settings=[(5, 100)])
        raw.until(gone)
    elif case == "settings-stream":
        raw.open()
        raw.send(SETTINGS, 0, 1)
        raw.until(gone)
    elif case == "window-connection":
        raw.open()
        raw.send(WINDOW_UPDATE, 0, 0, u32(2**31 - 1))
        raw.until(gone)
    elif case in ("window-stream", "window-stream-zero"):
        raw.open()
        raw.settle()
        raw.request(1, "/_test/echo", "POST", end=False, extra=[("content-length", "10")])
        raw.send(WINDOW_UPDATE, 0, 1, u32(2**31 - 1 if case == "window-stream" else 0))
        raw.until(lambda: 1 in raw.resets or gone())
        raw.fetch(3)
    elif case == "headers-closed":
        raw.open()
        raw.fetch(1)
        raw.request(1)
        raw.until(gone)
    elif case == "headers-even":
        raw.open()
        raw.request(2)
        raw.until(gone)
    elif case == "data-after-response":
        raw.open()
        raw.settle()
        raw.request(1, "/a.txt", end=False)
        raw.until(lambda: 1 in raw.ended)
        raw.send(DATA, 0, 1, b"late bytes")
        raw.until(lambda: 1 in raw.resets or gone())
        raw.fetch(3)
    elif case == "headers-lower":
        # A new stream whose id is lower than one the client opened already.
        raw.open()
        raw.request(5)
        raw.request(3)
        raw.until(gone)
    elif case == "trailers-open":
        # [wait]: a POST, a piece of its body, then trailers without END_STREAM; with
        # "wait" they follow only once the response has ended.
        raw.open()
        raw.request(1, "/a.txt", "POST", end=False)
        if args and args[0] == "wait":
            raw.until(lambda: 1 in raw.ended or gone(), timeout=5.0)
        raw.send(DATA, 0, 1, b"protospec")
        raw.send(HEADERS, END_HEADERS, 1, raw.enc.encode([("x-trailer", "1")]))
        raw.until(lambda: raw.resets.get(1, 0) != 0 or gone(), timeout=5.0)
    elif case == "refused-header":
        raw.open()
        raw.request(1, extra=[(f"x-field-{i}", "v") for i in range(101)])
        raw.until(lambda: 1 in raw.resets or gone())
        raw.fetch(3)
    elif case == "connection-header":
        raw.open()
        raw.request(1, extra=[("connection", "keep-alive")])
        raw.until(lambda: 1 in raw.resets or gone())
        raw.fetch(3)
    elif case == "continuation-flood":
        raw.open()
        raw.send(HEADERS, 0, 1, raw.block("/a.txt", "GET"))
        for i in range(2000):
            raw.send(CONTINUATION, 0, 1, raw.enc.encode([(f"x-c-{i}", "v")]))
        raw.until(gone)
    elif case == "rapid-reset":
        # [COUNT [PATH [PAUSE]]]: each stream reset at once, or PAUSE seconds after its
        # request (time for the server to start its handler).
        count = int(args[0]) if args else 2000
        pause = float(args[2]) if len(args) > 2 else 0.0
        raw.open()
        raw.settle()
        for i in range(count):
            sid = 1 + 2 * i
            raw.request(sid, args[1] if len(args) > 1 else "/a.txt")
            if pause > 0:
                time.sleep(pause)
            raw.send(RST_STREAM, 0, sid, u32(8))
        out(f"sent {count}")
        raw.until(gone, timeout=3.0)
        if not gone():
            raw.fetch(1 + 2 * count)
    elif case == "idle":
        raw.open()
        raw.until(lambda: raw.closed, timeout=float(args[0]) if args else 30.0)
    elif case == "get":
        # GET PATH [EXTRA-NAME EXTRA-VALUE]...: one request, then the answer or reset.
        raw.open()
        extra = list(zip(args[1::2], args[2::2]))
        raw.request(1, args[0], extra=extra)
        raw.until(raw.answered(1))
    elif case == "pair":
        # Two streams at once: the second must be answered for the first to finish.
        raw.open()
        raw.request(1, args[0])
        raw.request(3, args[1])
        raw.until(lambda: raw.answered(1)() and raw.answered(3)())
    elif case == "stuffed":
        # PATH1 PATH2 N: N body bytes on stream 1 that its handler never reads (within
        # both windows), then a GET of PATH2 on stream 3, which must still be served.
        raw.open()
        n = int(args[2])
        raw.request(1, args[0], "POST", end=False, extra=[("content-length", str(n))])
        for at in range(0, n, 16384):
            raw.send(DATA, 0, 1, pattern(min(16384, n - at)))
        raw.request(3, args[1])
        raw.until(lambda: raw.answered(1)() and raw.answered(3)())
    elif case == "stall":
        # A window of 0: the server cannot send a byte of DATA; then the client goes.
        raw.open(settings=[(4, 0)])
        raw.request(1, args[0])
        raw.until(lambda: 1 in raw.status)
        out("stalled")
        # Goes after that many seconds, or when the server resets the stream or closes.
        raw.until(lambda: raw.closed or 1 in raw.resets, timeout=float(args[1]) if len(args) > 1 else 0.5)
    else:
        out("unknown case")
        sys.exit(2)


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    host, port, ca, case, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
    if case != "repeat":
        run(host, port, ca, case, args)
        return
    global captured
    runs, expect, case, args = int(args[0]), args[1], args[2], args[3:]
    matched, first_miss = 0, None
    for _ in range(runs):
        captured = []
        try:
            run(host, port, ca, case, args)
        except OSError as e:
            captured.append(f"error {e}")
        if any(expect in line for line in captured):
            matched += 1
        elif first_miss is None:
            first_miss = captured
    captured = None
    out(f"runs={runs} matched={matched}")
    for line in first_miss or []:
        out(line)


def run(host, port, ca, case, args):
    sock, scheme = connect(host, port, ca)
    try:
        if case == "upload":
            upload(sock, scheme, args[0], int(args[1]), args[2] if len(args) > 2 else "/_test/echo")
        else:
            hostile(Raw(sock, scheme), case, args)
    finally:
        sock.close()


if __name__ == "__main__":
    main()
