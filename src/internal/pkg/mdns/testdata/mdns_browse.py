#!/usr/bin/env python3
"""An independent DNS-SD browser for the advertisement test.

    mdns_browse.py ADDRESS SECONDS

Browses "_zelk_media._tcp.local." on the interface with ADDRESS and prints one
JSON object per line: {"event":"ready"} once browsing, then {"event":"added",
"name","server","port","addresses","txt"} for every instance seen (resolved)
and {"event":"removed","name"} for every instance withdrawn. Exits after
SECONDS.
"""

import json
import queue
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

TYPE = "_zelk_media._tcp.local."


def say(record):
    print(json.dumps(record), flush=True)


def main():
    address, seconds = sys.argv[1], float(sys.argv[2])
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    events = queue.Queue()

    def on_change(zeroconf, service_type, name, state_change):
        events.put((state_change, name))

    browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
    say({"event": "ready"})
    until = time.monotonic() + seconds
    try:
        while time.monotonic() < until:
            try:
                state, name = events.get(timeout=0.2)
            except queue.Empty:
                continue
            if state == ServiceStateChange.Removed:
                say({"event": "removed", "name": name})
                continue
            info = zc.get_service_info(TYPE, name, 3000)
            if info is None:
                say({"event": "unresolved", "name": name})
                continue
            txt = {k.decode("utf-8", "replace"): (v.decode("utf-8", "replace") if v is not None else None)
                   for k, v in (info.properties or {}).items()}
            say({"event": "added", "name": name, "server": info.server, "port": info.port,
                 "addresses": info.parsed_addresses(), "txt": txt})
    finally:
        browser.cancel()
        zc.close()


if __name__ == "__main__":
    main()
