#!/usr/bin/env python3
"""A local HTTPS server for tests.

Listens on 127.0.0.1 (port 0, the chosen port written to --port-file), and appends one JSON
line per request to --log: the request line, the header lines as sent (names and values, in
order), the body's size and SHA-256, and the body itself when it is UTF-8 text.

Answers come from --rules, a JSON list read afresh for every request, so a test can change
them between calls. The first rule whose "match" ("METHOD /path", "METHOD" or "*") fits
the request answers: "status" (default 200), "body" (text), "file" (the bytes of that file as the
body), "size" (pad the body with "x" to
this many bytes), "stall" (seconds to wait before answering), "headers" ([[name, value]]).
Without a fitting rule the answer is 404.
"""
import argparse
import hashlib
import json
import os
import socketserver
import ssl
import sys
import threading
import time

log_lock = threading.Lock()


def pick(rules_path, method, path):
    try:
        with open(rules_path, encoding="utf-8") as f:
            rules = json.load(f)
    except (OSError, ValueError):
        rules = []
    for rule in rules:
        m = rule.get("match", "*")
        if m == "*" or m == method or m == f"{method} {path}":
            return rule
    return {"status": 404, "body": "no rule"}


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            self.serve_one()
        except (OSError, ValueError):
            pass

    def serve_one(self):
        line = self.rfile.readline(65537)
        if not line:
            return
        request_line = line.rstrip(b"\r\n").decode("latin-1")
        headers = []
        while True:
            h = self.rfile.readline(65537)
            if not h or h in (b"\r\n", b"\n"):
                break
            text = h.rstrip(b"\r\n").decode("latin-1")
            name, _, value = text.partition(":")
            # Only the one blank after the colon belongs to the format; the rest is the value.
            if value.startswith(" "):
                value = value[1:]
            headers.append([name, value])
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value.strip())
        body = self.rfile.read(length) if length else b""
        try:
            body_text = body.decode("utf-8")
        except UnicodeDecodeError:
            body_text = None
        entry = {
            "line": request_line,
            "headers": headers,
            "size": len(body),
            "sha256": hashlib.sha256(body).hexdigest(),
            "body": body_text,
        }
        with log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()

        parts = request_line.split(" ")
        method = parts[0] if parts else ""
        path = parts[1] if len(parts) > 1 else ""
        rule = pick(self.server.rules_path, method, path)
        stall = float(rule.get("stall", 0))
        if stall:
            time.sleep(stall)
        status = int(rule.get("status", 200))
        out = rule.get("body", "").encode("utf-8")
        if "file" in rule:
            with open(rule["file"], "rb") as f:
                out = f.read()
        size = rule.get("size")
        if size is not None and len(out) < size:
            out = out + b"x" * (size - len(out))
        head = [f"HTTP/1.1 {status} Test", f"Content-Length: {len(out)}", "Connection: close"]
        for name, value in rule.get("headers", []):
            head.append(f"{name}: {value}")
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        for i in range(0, len(out), 65536):
            self.wfile.write(out[i:i + 65536])
        self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that gives up mid-answer is part of the tests

    def service_actions(self):
        # A test that crashed never stops its server, which would keep the test's output open
        # and make ctest wait for it until its time-out.
        if os.getppid() != self.parent:
            raise SystemExit(0)


def main():
    parent = os.getppid()
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--rules", required=True)
    p.add_argument("--port-file", required=True)
    a = p.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(a.cert, a.key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.log_path = a.log
    server.rules_path = a.rules
    server.parent = parent
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, a.port_file)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
