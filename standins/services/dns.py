"""DNS name servers for the server's own resolver (UDP on 127.0.0.1).

Scenario section "dns":

    "dns": {
      "servers": [
        {"name": "first", "mode": "drop"},
        {"name": "second", "port": 0,
         "zones": {"meta.test": {"A": ["127.0.0.1"]},
                   "v6only.test": {"AAAA": ["::1"]},
                   "alias.test": {"CNAME": "meta.test"}}}
      ]
    }

Each server listens on its own UDP port on 127.0.0.1 (`port` 0 or absent: a
free one). `mode` is "answer" (default), "drop" (never answers: the client
times out), "servfail", "nxdomain" or "nodata" (NOERROR without answers).
Answered queries follow one CNAME inside the zones (CNAME then A records).
Unknown names get NXDOMAIN, known names without records of the asked type
NODATA.

Once listening, each server journals {"service":"dns","event":"listening",
"name","port"}, and the ports are written to ROOT/dns-ports.json as
{name: port}. Every query is journalled as {"service":"dns","server",
"qname","qtype"} (qtype "A", "AAAA" or the number).
"""

import ipaddress
import json
import os
import socket
import struct
import threading

import standin

QTYPES = {1: "A", 28: "AAAA", 5: "CNAME"}
TYPE_OF = {v: k for k, v in QTYPES.items()}


def read_name(packet, offset):
    labels = []
    while True:
        length = packet[offset]
        if length == 0:
            return ".".join(labels), offset + 1
        labels.append(packet[offset + 1:offset + 1 + length].decode("ascii", "replace"))
        offset += 1 + length


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\x00"


def record(name, rtype, rdata):
    return encode_name(name) + struct.pack(">HHIH", rtype, 1, 60, len(rdata)) + rdata


class DnsServer:
    def __init__(self, ctx, config):
        self.ctx = ctx
        self.name = config.get("name", "dns")
        self.mode = config.get("mode", "answer")
        self.zones = {k.lower().rstrip("."): v for k, v in (config.get("zones") or {}).items()}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", int(config.get("port", 0))))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, name="dns-" + self.name, daemon=True)
        self.running = True

    def answers(self, qname, qtype):
        """(rcode, answer records)."""
        zone = self.zones.get(qname)
        if zone is None:
            return 3, []
        out = []
        target = qname
        if "CNAME" in zone and qtype != 5:
            target = zone["CNAME"].lower().rstrip(".")
            out.append(record(qname, 5, encode_name(target)))
            zone = self.zones.get(target, {})
        for addr in zone.get(QTYPES.get(qtype, ""), []) if qtype in (1, 28) else []:
            packed = ipaddress.ip_address(addr).packed
            out.append(record(target, qtype, packed))
        return 0, out

    def handle(self, packet, peer):
        if len(packet) < 12:
            return
        qid, flags, qdcount = struct.unpack(">HHH", packet[:6])
        qname, offset = read_name(packet, 12)
        qtype, _qclass = struct.unpack(">HH", packet[offset:offset + 4])
        question = packet[12:offset + 4]
        self.ctx.journal.write({"service": "dns", "server": self.name, "qname": qname,
                                "qtype": QTYPES.get(qtype, qtype)})
        if self.mode == "drop":
            return
        rd = flags & 0x0100
        answers = []
        if self.mode == "servfail":
            rcode = 2
        elif self.mode == "nxdomain":
            rcode = 3
        elif self.mode == "nodata":
            rcode = 0
        else:
            rcode, answers = self.answers(qname.lower().rstrip("."), qtype)
        header = struct.pack(">HHHHHH", qid, 0x8000 | rd | 0x0080 | rcode, qdcount, len(answers), 0, 0)
        self.sock.sendto(header + question + b"".join(answers), peer)

    def serve(self):
        while self.running:
            try:
                packet, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            try:
                self.handle(packet, peer)
            except (IndexError, struct.error, ValueError) as exc:
                self.ctx.journal.write({"service": "dns", "server": self.name, "error": str(exc)})


@standin.service("dns")
class Dns:
    def __init__(self, ctx, section):
        self.ctx = ctx
        self.servers = [DnsServer(ctx, c) for c in (section.get("servers") or [{}])]

    def start(self):
        ports = {}
        for s in self.servers:
            s.thread.start()
            ports[s.name] = s.port
            self.ctx.journal.write({"service": "dns", "event": "listening", "name": s.name, "port": s.port})
        with open(os.path.join(self.ctx.root, "dns-ports.json"), "w", encoding="utf-8") as f:
            json.dump(ports, f)

    def stop(self):
        for s in self.servers:
            s.running = False
            s.sock.close()
