#!/usr/bin/python3
"""An upstream HTTP server for the proxy tests that answers by path, some answers well
formed and some broken on purpose, and reports what it was sent.

usage: fault_upstream.py PORT [TLS-CERT TLS-KEY]

Paths (a query is ignored unless said):
  /echo            200 with a JSON body: method, target, version, the head's fields in
                   order, how the body was framed ("length", "chunked" or "none"), the
                   decoded body's length and SHA-256, and any bytes that came in the
                   chunked framing that a decoder would refuse
  /bad-status      a status line that is not HTTP
  /bad-header      a field line without a colon
  /cl-12a          Content-Length: 12a
  /cl-nines        Content-Length of 23 nines
  /both            Content-Length and Transfer-Encoding
  /two-lengths     two different Content-Length fields
  /gzip            a gzip-coded body with its Content-Encoding
  /chunked         "hello" in two chunks
  /bad-chunk       a chunk, then a size that is not hexadecimal
  /close-mid       Content-Length 100, 10 bytes, then the close
  /slow-head       the head after 3 s
  /slow-body       Content-Length 10, 5 bytes, then 3 s of silence
  /http10          HTTP/1.0, Content-Length 3 and 10 bytes, then the close
  /http10-302      HTTP/1.0 302 with a Location on this server (/x/a?b=1), no body
  /no-framing      HTTP/1.1 without Content-Length or Transfer-Encoding, until the close
  /continue        100 Continue, then 200
  /switch          101 Switching Protocols nobody asked for
  /upgrade         101 with bytes of the new protocol right behind the head; then what the
                   client sends (up to 12 bytes) comes back after "echo:", and the close
  /keepalive       200 with Connection: Keep-Alive, the connection kept open
  /stale           as /keepalive, and the connection closed 300 ms after the answer
  /after           as /keepalive, with bytes after the body
  /connections     200 with the number of connections accepted so far
  /open            200 with the number of connections open now, this one included
  /redirect?code=N&location=URL   status N with that Location (none without the parameter)
  CONNECT          as a proxy: "200" and, in the same write, the answer "tunnelled" of the
                   tunnelled server (before its request has come)
  /again?key=K     302 without Location the first time for the key, then 200 "hit N"
"""
import hashlib
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse

PORT = int(sys.argv[1])
connections = 0
open_now = 0
hits = {}
lock = threading.Lock()


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def read_exact(conn, buf, n):
    while len(buf) < n:
        data = conn.recv(65536)
        if not data:
            raise EOFError
        buf += data
    return buf[:n], buf[n:]


def read_line(conn, buf):
    while b"\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            raise EOFError
        buf += data
    line, rest = buf.split(b"\r\n", 1)
    return line, rest


def read_body(conn, fields, buf):
    """The body as its head frames it: (framing, body, rest, strange bytes)."""
    lower = {k.lower(): v for k, v in fields}
    if lower.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            line, buf = read_line(conn, buf)
            size = int(line.split(b";")[0], 16)
            if size == 0:
                while True:
                    trailer, buf = read_line(conn, buf)
                    if trailer == b"":
                        return "chunked", body, buf
            data, buf = read_exact(conn, buf, size + 2)
            body += data[:size]
    if "content-length" in lower:
        body, buf = read_exact(conn, buf, int(lower["content-length"]))
        return "length", body, buf
    return "none", b"", buf


def answer(conn, head, fields, framing, body):
    line = head.split("\r\n")[0]
    method, target, version = line.split(" ", 2)
    path = target.split("?")[0]
    send = conn.sendall
    if method == "CONNECT":
        send(b"HTTP/1.0 200 Connection established\r\n\r\n"
             b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ntunnelled")
        time.sleep(0.5)  # the client's tunnelled request is read and dropped meanwhile
        return False
    if path == "/echo":
        info = {
            "method": method,
            "target": target,
            "version": version,
            "fields": fields,
            "framing": framing,
            "length": len(body),
            "sha256": hashlib.sha256(body).hexdigest(),
        }
        payload = json.dumps(info).encode()
        send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(payload)
             + payload)
        return False
    if path == "/bad-status":
        send(b"ICY 200 OK\r\n\r\n")
    elif path == "/bad-header":
        send(b"HTTP/1.1 200 OK\r\nNo colon here\r\nContent-Length: 2\r\n\r\nok")
    elif path == "/cl-12a":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\nhello world!")
    elif path == "/cl-nines":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: " + b"9" * 23 + b"\r\n\r\nhello")
    elif path == "/both":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
    elif path == "/two-lengths":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!")
    elif path == "/gzip":
        import gzip
        data = gzip.compress(b"compressed text\n" * 50)
        send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
             % len(data) + data)
    elif path == "/chunked":
        send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n")
    elif path == "/bad-chunk":
        send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore\r\n0\r\n\r\n")
    elif path == "/close-mid":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
    elif path == "/slow-head":
        time.sleep(3)
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    elif path == "/slow-body":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234")
        time.sleep(3)
    elif path == "/http10":
        send(b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n0123456789")
    elif path == "/http10-302":
        send(b"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:%d/x/a?b=1\r\n\r\n" % PORT)
    elif path == "/no-framing":
        send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the close")
    elif path == "/continue":
        send(b"HTTP/1.1 100 Continue\r\n\r\n")
        time.sleep(0.05)
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal")
    elif path == "/switch":
        send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
        time.sleep(0.5)
    elif path in ("/keepalive", "/stale", "/after"):
        extra = b"GARBAGE" if path == "/after" else b""
        send(b"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 4\r\n\r\nkept" + extra)
        if path == "/stale":
            time.sleep(0.3)
            return False
        return True
    elif path == "/redirect":
        query = urllib.parse.parse_qs(target.split("?", 1)[1] if "?" in target else "")
        code = int(query.get("code", ["302"])[0])
        location = query.get("location", [None])[0]
        field = b"Location: " + location.encode() + b"\r\n" if location else b""
        send(b"HTTP/1.1 %d Redirect\r\n" % code + field + b"Content-Length: 0\r\n\r\n")
    elif path == "/again":
        key = target.split("key=", 1)[-1]
        with lock:
            hits[key] = hits.get(key, 0) + 1
            n = hits[key]
        if n == 1:
            send(b"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n")
        else:
            payload = b"hit %d" % n
            send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(payload) + payload)
    elif path in ("/connections", "/open"):
        with lock:
            n = connections if path == "/connections" else open_now
        payload = str(n).encode()
        send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(payload) + payload)
    else:
        send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    return False


def serve(conn):
    global connections, open_now
    with lock:
        connections += 1
        open_now += 1
    buf = b""
    try:
        while True:
            head, buf = read_head(conn, buf)
            if head is None:
                return
            fields = [tuple(x.split(": ", 1)) for x in head.split("\r\n")[1:] if ": " in x]
            framing, body, buf = read_body(conn, fields, buf)
            if head.split(" ")[1] == "/upgrade":
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\n"
                             b"upstream-early|")
                conn.settimeout(5)
                while len(buf) < 12:
                    data = conn.recv(65536)
                    if not data:
                        break
                    buf += data
                conn.sendall(b"echo:" + buf)
                return
            if not answer(conn, head, fields, framing, body):
                return
    except (EOFError, ConnectionError, ValueError, ssl.SSLError):
        return
    finally:
        with lock:
            open_now -= 1
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    listener.listen(64)
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    print("listening", flush=True)
    while True:
        conn, _ = listener.accept()
        if context is not None:
            try:
                conn = context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                conn.close()
                continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
