#!/usr/bin/env python3
"""Slow clients against an HTTP server, for bench/slowloris.sh.

Keeps N connections open, each sending one byte of a never-ending header
section every few seconds (and reopening when the server cuts it), while
probing the server with real requests: on a connection opened before the
flood and on new connections opened during it. Prints one line per second:
open slow connections, probe latencies, failures. Standard library only.
"""
import argparse
import selectors
import socket
import time


def probe(sock, host, path):
    """One keep-alive GET on `sock`; returns (status, seconds)."""
    start = time.monotonic()
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        body += chunk
    return status, time.monotonic() - start


def new_probe(host, port, path, timeout):
    s = socket.create_connection((host, port), timeout=timeout)
    try:
        return probe(s, host, path)
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--connections", type=int, default=10000)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--interval", type=float, default=3.0, help="seconds between header bytes")
    ap.add_argument("--path", default="/", help="what the probes ask for")
    ap.add_argument("--timeout", type=float, default=5.0)
    args = ap.parse_args()

    sel = selectors.DefaultSelector()
    before = socket.create_connection((args.host, args.port), timeout=args.timeout)
    status, took = probe(before, args.host, args.path)
    print(f"before the flood: status {status} in {took * 1000:.1f} ms", flush=True)

    slow = {}  # socket -> next send time
    refused = 0

    def open_one():
        nonlocal refused
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect_ex((args.host, args.port))
        except OSError:
            refused += 1
            s.close()
            return
        slow[s] = time.monotonic() + args.interval
        sel.register(s, selectors.EVENT_READ)
        try:
            s.send(b"GET / HTTP/1.1\r\nHost: x\r\nX-a: ")
        except OSError:
            pass

    end = time.monotonic() + args.seconds
    next_report = time.monotonic() + 1
    worst_before = worst_new = 0.0
    failures = []
    cut = 0
    while time.monotonic() < end:
        while len(slow) < args.connections:
            open_one()
            if len(slow) % 500 == 0:
                break
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                del slow[s]
                cut += 1
        now = time.monotonic()
        for s, due in list(slow.items()):
            if due <= now:
                try:
                    s.send(b"a")
                except OSError:
                    pass
                slow[s] = now + args.interval
        if now >= next_report:
            next_report = now + 1
            line = f"t={args.seconds - (end - now):4.0f}s slow={len(slow)} cut={cut}"
            try:
                status, took = probe(before, args.host, args.path)
                worst_before = max(worst_before, took)
                line += f" old-conn={status}/{took * 1000:.1f}ms"
                if status != 200:
                    failures.append(f"old connection got {status}")
            except OSError as e:
                failures.append(f"old connection: {e}")
                line += f" old-conn=FAILED({e})"
            try:
                status, took = new_probe(args.host, args.port, args.path, args.timeout)
                worst_new = max(worst_new, took)
                line += f" new-conn={status}/{took * 1000:.1f}ms"
                if status != 200:
                    failures.append(f"new connection got {status}")
            except OSError as e:
                failures.append(f"new connection: {e}")
                line += f" new-conn=FAILED({e})"
            print(line, flush=True)
    for s in list(slow):
        s.close()
    print(f"worst probe: old connection {worst_before * 1000:.1f} ms, new connections {worst_new * 1000:.1f} ms",
          flush=True)
    print(f"failures: {len(failures)} {failures[:5]}", flush=True)


if __name__ == "__main__":
    main()
