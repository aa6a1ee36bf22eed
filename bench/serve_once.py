#!/usr/bin/env python3
"""Runs a hello-world server benchmark (its first argument a port) on a free
port, asks it for "/hello" once and stops it: the test suite's proof that it
still serves. Usage: serve_once.py BINARY [ARGS AFTER THE PORT...]"""
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def main():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([sys.argv[1], str(port)] + sys.argv[2:])
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/hello", timeout=10) as answer:
                    body = answer.read()
                    print(f"{answer.status}, {len(body)} bytes")
                    return 0 if answer.status == 200 and body else 1
            except urllib.error.HTTPError as e:
                print(f"answered {e.code}", file=sys.stderr)
                return 1
            except (ConnectionError, urllib.error.URLError):
                if server.poll() is not None or time.monotonic() > deadline:
                    print("the server did not answer", file=sys.stderr)
                    return 1
                time.sleep(0.05)
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()


if __name__ == "__main__":
    sys.exit(main())
