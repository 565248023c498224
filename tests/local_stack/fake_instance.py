#!/usr/bin/python3
"""The servers of a started local instance, for a fake `docker compose up`.

Usage: fake_instance.py STACK_DIR OWNER_PID. Reads the API and console ports and the session
namespace from STACK_DIR/docker-compose.desktop.yml; the console answers
/api/public/endpoints with that namespace, the API /api/v1/health/ready with 200, every other
path a page. Prints "ready" once both listen, and ends when OWNER_PID has ended.
"""

import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STACK_DIR, OWNER_PID = sys.argv[1], int(sys.argv[2])
override = open(os.path.join(STACK_DIR, "docker-compose.desktop.yml")).read()
API_PORT = int(re.search(r'"127\.0\.0\.1:(\d+):8000"', override).group(1))
FRONTEND_PORT = int(re.search(r'"127\.0\.0\.1:(\d+):3000"', override).group(1))
found = re.search(r'SESSION_COOKIE_NAMESPACE: "([^"]*)"', override)
NAMESPACE = found.group(1) if found else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def answer(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if self.server.server_port == FRONTEND_PORT and path == "/api/public/endpoints":
            body = {"api_url": f"http://127.0.0.1:{API_PORT}", "session_cookie_namespace": NAMESPACE}
            self.answer(200, json.dumps(body).encode(), "application/json")
        elif self.server.server_port == API_PORT and path == "/api/v1/health/ready":
            self.answer(200, b"{}", "application/json")
        else:
            self.answer(200, b"<!doctype html><title>Tellune</title>", "text/html")


def owner_alive():
    try:
        with open(f"/proc/{OWNER_PID}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


servers = [ThreadingHTTPServer(("127.0.0.1", port), Handler) for port in (API_PORT, FRONTEND_PORT)]
for server in servers:
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
print("ready", flush=True)
while owner_alive():
    time.sleep(0.1)
