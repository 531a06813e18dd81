#!/usr/bin/env python3
"""A small HTTP endpoint for the HTTP layer's tests, on a free loopback port.

Prints the port on its first line, then serves until stopped (over TLS with
"--tls CERT KEY"):
  GET  /ok          200 "hello"
  GET  /missing     404 "not here"
  GET  /big?n=N     200 with N bytes of 'x'
  GET  /hang...      accepts and never answers
  GET  /slow...      200 {"s": "1"} after 300 ms
  GET  /shape/K/...  a database answer of shape K: ok ({"a": "1"}), array, bad
                     (not JSON), big (5000 bytes), status500, status204
  GET  /quiet/gamedb/_changes?since=S
                    a change feed that is quiet every other time: an even S
                    gives no change, an odd S one change, of game "G<S>"; both
                    give last_seq S + 1
  GET  /feeds       the query of every feed request so far, in order (JSON list)
  PUT  /echo        200 {"method", "content_type", "body"}
  POST /form        200 {"content_type", "fields": {name: value}} from a multipart form
  other methods     echo their method name on /echo
"""
import json
import ssl
import sys
import threading
import time
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse, parse_qs

STOP = threading.Event()
FEEDS = []
FEEDS_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, ctype="text/plain"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        url = urlparse(self.path)
        if url.path == "/ok":
            self.reply(200, "hello")
        elif url.path == "/missing":
            self.reply(404, "not here")
        elif url.path == "/big":
            n = int(parse_qs(url.query).get("n", ["0"])[0])
            self.reply(200, b"x" * n)
        elif url.path.startswith("/hang"):
            STOP.wait(60)
        elif url.path.startswith("/slow"):
            time.sleep(0.3)
            self.reply(200, '{"s": "1"}', "application/json")
        elif url.path.startswith("/shape/"):
            kind = url.path.split("/")[2]
            shapes = {
                "ok": (200, '{"a": "1"}'),
                "array": (200, "[1, 2]"),
                "bad": (200, "{oops"),
                "big": (200, '{"a": "' + "x" * 5000 + '"}'),
                "status500": (500, '{"error": "boom"}'),
            }
            if kind == "status204":
                self.send_response(204)
                self.end_headers()
            else:
                code, body = shapes.get(kind, (404, "unknown"))
                self.reply(code, body, "application/json")
        elif url.path == "/quiet/gamedb/_changes":
            with FEEDS_LOCK:
                FEEDS.append(url.query)
            since = int(parse_qs(url.query).get("since", ["0"])[0])
            results = []
            if since % 2 == 1:
                game = "G%d" % since
                results.append({"seq": since + 1, "id": game, "doc": {"_id": game, "name": "late"}})
            self.reply(200, json.dumps({"results": results, "last_seq": since + 1}), "application/json")
        elif url.path == "/feeds":
            with FEEDS_LOCK:
                self.reply(200, json.dumps(FEEDS), "application/json")
        elif url.path == "/echo":
            self.reply(200, json.dumps({"method": "GET", "content_type": self.headers.get("Content-Type"), "body": ""}))
        else:
            self.reply(404, "unknown")

    def do_PUT(self):
        body = self.read_body()
        self.reply(200, json.dumps({"method": "PUT", "content_type": self.headers.get("Content-Type"),
                                    "body": body.decode("utf-8", "replace")}))

    def do_POST(self):
        body = self.read_body()
        ctype = self.headers.get("Content-Type", "")
        fields = {}
        if ctype.startswith("multipart/form-data"):
            message = BytesParser(policy=HTTP).parsebytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
            for part in message.iter_parts():
                fields[part.get_param("name", header="content-disposition")] = part.get_payload(decode=True).decode()
        self.reply(200, json.dumps({"method": "POST", "content_type": ctype.split(";")[0], "fields": fields}))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        STOP.set()


if __name__ == "__main__":
    sys.exit(main())
