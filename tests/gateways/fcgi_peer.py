#!/usr/bin/python3
# A scripted FastCGI application for the records no real application sends. It listens on
# 127.0.0.1 (a free port, written to the file named first) and serves each connection on a
# thread of its own. A GET_VALUES query is answered as --values says ("MAXREQS,MAXCONNS,MPXS",
# or "none": the connection is closed unanswered; a value of 200 bytes rides along, so that
# its four-byte length is read). A request's behaviour is chosen by the last part of its
# SCRIPT_NAME without extension; "report" answers with what the peer received, "env" with the
# pairs of the path variables in the order they came; a number in a case's list of writes is
# a pause in seconds. With --alias-root FOLDER it names
# "/peer-alias/" as its alias when asked, and with --aliases FILE it writes the hosts' aliases
# it is told, one "virtual real" pair a line.
import os
import socket
import struct
import sys
import threading
import time

STDOUT, STDERR, END = 6, 7, 3


def record(kind, rid, content=b"", version=1, padding=0):
    return struct.pack(">BBHHBB", version, kind, rid, len(content), padding, 0) + content + b"\0" * padding


def pair(name, value):
    def length(x):
        return bytes([len(x)]) if len(x) < 128 else struct.pack(">I", len(x) | 0x80000000)
    return length(name) + length(value) + name + value


def pairs(data):
    return dict(pair_list(data))


def pair_list(data):
    out = []
    at = 0
    while at < len(data):
        def length():
            nonlocal at
            if data[at] < 128:
                at += 1
                return data[at - 1]
            v = struct.unpack(">I", data[at:at + 4])[0] & 0x7FFFFFFF
            at += 4
            return v
        n = length()
        v = length()
        out.append((data[at:at + n], data[at + n:at + n + v]))
        at += n + v
    return out


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        got = conn.recv(n - len(data))
        if not got:
            raise EOFError
        data += got
    return data


def read_record(conn):
    version, kind, rid, length, padding, _ = struct.unpack(">BBHHBB", read_exact(conn, 8))
    content = read_exact(conn, length)
    read_exact(conn, padding)
    return kind, rid, content


OPTIONS = {}


def answer_values(conn, content, values):
    if values == "none":
        return
    reqs, conns, mpxs = values.split(",")
    asked = pairs(content)
    table = {b"FCGI_MAX_REQS": reqs.encode(), b"FCGI_MAX_CONNS": conns.encode(), b"FCGI_MPXS_CONNS": mpxs.encode()}
    if "--alias-root" in OPTIONS:
        table[b"X_KELDON_ALIAS_V"] = b"/peer-alias/"
        table[b"X_KELDON_ALIAS_R"] = OPTIONS["--alias-root"].encode()
    body = b"".join(pair(k, v) for k, v in table.items() if k in asked)
    body += pair(b"X_PEER_LONG", b"v" * 200)
    conn.sendall(record(10, 0, body))


def serve(conn, values):
    params = b""
    params_lengths = []
    stdin = b""
    stdin_lengths = []
    rid = 0
    try:
        while True:
            kind, rid, content = read_record(conn)
            if kind == 9:
                answer_values(conn, content, values)
                return
            if kind == 12:
                if content and "--aliases" in OPTIONS:
                    with open(OPTIONS["--aliases"], "ab") as f:
                        for k, v in pairs(content).items():
                            f.write(k + b" " + v + b"\n")
                if not content:
                    return
                continue
            if kind == 4:
                params_lengths.append(len(content))
                params += content
            if kind == 5:
                stdin_lengths.append(len(content))
                stdin += content
                if not content:
                    break
    except EOFError:
        return
    env = pairs(params)
    case = os.path.splitext(env.get(b"SCRIPT_NAME", b"").decode().rsplit("/", 1)[-1])[0]
    head = b"Content-Type: text/plain\r\n\r\n"
    out = []
    if case == "report":
        text = "params %s\nstdin %s\nbytes %d\n" % (
            ",".join(map(str, params_lengths)), ",".join(map(str, stdin_lengths)), len(stdin))
        out = [record(STDOUT, rid, head + text.encode()), record(END, rid, b"\0" * 8)]
    elif case == "env":
        shown = (b"PATH_INFO", b"PATH_TRANSLATED", b"SCRIPT_NAME", b"SCRIPT_FILENAME", b"X_KELDON_FCGI_PARENT_PATHS")
        text = b"".join(k + b"=" + v + b"\n" for k, v in pair_list(params) if k in shown)
        out = [record(STDOUT, rid, head + text), record(END, rid, b"\0" * 8)]
    elif case == "whole":
        out = [record(STDOUT, rid, head + b"whole") + record(END, rid, b"\0" * 8)]
    elif case == "late-end":
        out = [record(STDOUT, rid, head + b"late"), 0.3, record(END, rid, b"\0" * 8)]
    elif case == "hello":
        out = [record(STDERR, rid, b"peer warning\n"), record(STDOUT, rid, head + b"hello", padding=3),
               record(END, rid, b"\0" * 8)]
    elif case == "bad-version":
        out = [record(STDOUT, rid, head + b"x", version=2), record(END, rid, b"\0" * 8)]
    elif case == "wrong-id":
        out = [record(STDOUT, rid + 1, head + b"x"), record(END, rid, b"\0" * 8)]
    elif case == "past-the-end":
        out = [struct.pack(">BBHHBB", 1, STDOUT, rid, 100, 0, 0) + b"Content-Type: te"]
    elif case == "cut-after-head":
        out = [record(STDOUT, rid, head + b"part"), struct.pack(">BBHHBB", 1, STDOUT, rid, 100, 0, 0) + b"rest"]
    elif case == "no-end":
        out = [record(STDOUT, rid, b"Content-Type: text/plain\r\n")]
    elif case == "no-end-after-head":
        out = [record(STDOUT, rid, head + b"all of it")]
    elif case == "unknown-types":
        out = [record(42, rid, b"?"), record(12, rid, pair(b"a", b"b")), record(11, 0, b"\0" * 8),
               record(STDOUT, rid, head + b"fine"), record(END, rid, b"\0" * 8)]
    elif case == "endless-head":
        out = [record(STDOUT, rid, b"X-Filler: " + b"a" * 60000)] * 2
        out.append(record(END, rid, b"\0" * 8))
    elif case == "status":
        out = [record(STDOUT, rid, b"Status: 404 Not Here\r\nContent-Type: text/plain\r\n\r\nnot here"),
               record(END, rid, b"\0" * 8)]
    elif case == "location":
        out = [record(STDOUT, rid, b"Location: http://example.invalid/elsewhere\r\n\r\n"), record(END, rid, b"\0" * 8)]
    elif case == "slow":
        time.sleep(float(env.get(b"QUERY_STRING", b"1") or b"1"))
        out = [record(STDOUT, rid, head + b"slow"), record(END, rid, b"\0" * 8)]
    try:
        for r in out:
            if isinstance(r, float):
                time.sleep(r)
            else:
                conn.sendall(r)
    except OSError:
        pass


def main():
    port_file = sys.argv[1]
    for i in range(2, len(sys.argv) - 1, 2):
        OPTIONS[sys.argv[i]] = sys.argv[i + 1]
    values = OPTIONS.get("--values", "1,1,0")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = listener.accept()

        def run(c=conn):
            try:
                serve(c, values)
            finally:
                c.close()
        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
