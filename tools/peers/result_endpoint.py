#!/usr/bin/env python3
"""A game-reporting endpoint for tests and the local game, on a loopback port.

Prints the port on its first line, then one JSON line per POST received:
{"path", "content_type", "parts": [[name, text], ...]} with the multipart form's
parts in the order they came. Answers every POST with the status given by
--status (200 by default). With --tls CERT KEY it serves HTTPS. With --port N it
listens there instead of a free port. With --hang it records the form but never
answers (a request still running when the server quits); with --delay S it
answers each POST S seconds late, then prints {"answered": N}. With --save DIR it
also writes each part's bytes as they came to DIR/form<N>.<index>.<name>
(N counting the POSTs from 1). Standard library only.
"""
import argparse
import json
import os
import ssl
import sys
import time
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def parse_form(content_type, body):
    """[[name, bytes], ...] in the order the parts came."""
    message = BytesParser(policy=HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    parts = []
    if not message.is_multipart():
        return parts
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        parts.append([name, part.get_payload(decode=True) or b""])
    return parts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--hang", action="store_true")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--save", default="")
    posts = [0]
    args = parser.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            content_type = self.headers.get("Content-Type", "")
            parts = parse_form(content_type, body)
            posts[0] += 1
            if args.save:
                for index, (name, payload) in enumerate(parts):
                    safe = "".join(c if c.isalnum() else "_" for c in str(name))
                    with open(os.path.join(args.save, "form%d.%d.%s" % (posts[0], index, safe)), "wb") as handle:
                        handle.write(payload)
            print(json.dumps({"path": self.path, "content_type": content_type,
                              "parts": [[name, payload.decode("utf-8", "replace")] for name, payload in parts]}), flush=True)
            if args.hang:
                time.sleep(3600)
                return
            if args.delay > 0:
                time.sleep(args.delay)
            answer = b"{}"
            self.send_response(args.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
            self.wfile.flush()
            if args.delay > 0:
                print(json.dumps({"answered": posts[0]}), flush=True)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
