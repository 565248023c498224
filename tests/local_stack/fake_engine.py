#!/usr/bin/python3
"""A container engine that answers only what `docker info` asks, on a unix socket.

Usage: fake_engine.py SOCKET LOG. Answers /_ping and /v*/info; every request line goes to LOG.
"""

import json
import os
import socketserver
import sys
from http.server import BaseHTTPRequestHandler

SOCKET, LOG = sys.argv[1], sys.argv[2]
API_VERSION = "1.47"
INFO = {
    "ID": "fake",
    "Name": "fake-engine",
    "ServerVersion": "28.2.2",
    "OperatingSystem": "Fake Engine",
    "OSType": "linux",
    "Architecture": "x86_64",
    "NCPU": 2,
    "MemTotal": 8 << 30,
    "Containers": 0,
    "Images": 0,
    "Driver": "overlay2",
    "Plugins": {},
    "Warnings": None,
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_request(self, code="-", size="-"):
        with open(LOG, "a") as log:
            log.write(f"{self.command} {self.path}\n")

    def log_message(self, format, *args):
        pass

    def address_string(self):
        return "unix"

    def answer(self, body, kind):
        self.send_response(200)
        self.send_header("Api-Version", API_VERSION)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.endswith("/_ping"):
            self.answer(b"OK", "text/plain")
        elif path.endswith("/info"):
            self.answer(json.dumps(INFO).encode(), "application/json")
        else:
            self.send_error(404)

    do_HEAD = do_GET


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


if os.path.exists(SOCKET):
    os.unlink(SOCKET)
Server(SOCKET, Handler).serve_forever()
