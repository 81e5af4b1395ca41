#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, makes one request on each and reads
its answer, leaves them idle, and prints the memory (kB) of the processes PIDS and all their
descendants: "RSS <before> <with the connections> <connections still open> <PSS with them>".
For bench/compare."""
import os
import resource
import socket
import sys
import time


def descendants(pids):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    seen, todo = set(), list(pids)
    while todo:
        p = todo.pop()
        if p not in seen:
            seen.add(p)
            todo.extend(children.get(p, []))
    return seen


def memory_kb(pids):
    """Resident (RSS) and proportional (PSS: shared pages split among their users) kB."""
    rss = pss = 0
    for p in descendants(pids):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("connection closed")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("connection closed")
        body += chunk


def main():
    port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    pids = [int(p) for p in sys.argv[4:]]
    resource.setrlimit(resource.RLIMIT_NOFILE, (count + 64, count + 64))
    request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
    before, _ = memory_kb(pids)
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(request)
        socks.append(s)
    for s in socks:
        read_answer(s)
    time.sleep(1)  # let the server settle
    after, pss = memory_kb(pids)
    alive = 0
    for s in socks:  # still open: nothing waiting and not closed by the server
        s.setblocking(False)
        try:
            alive += 0 if s.recv(1) == b"" else 1
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
        s.close()
    print(f"RSS {before} {after} {alive} {pss}")


if __name__ == "__main__":
    main()
