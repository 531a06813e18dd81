#!/usr/bin/env python3
"""A statistics database for tests, on a loopback port: answers the server's
document reads (GET of <base>/<document>) as CouchDB does, from documents given
on the command line, and can hold chosen reads without ever answering them, or
answer every read late (a database that has gone slow). Reads are answered
concurrently, each on its own thread.

  --doc NAME=JSON   a document (repeatable); any other read gets 404
  --hold NAME       a document whose reads are never answered (repeatable)
  --delay SECONDS   answer every read that long after it came (default 0)
  --port N          listen there instead of a free port

Prints {"event": "listening", "port": N} first, then one line per read:
{"event": "get", "doc": NAME, "held": true/false}. Standard library only.
"""
import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--doc", action="append", default=[])
    parser.add_argument("--hold", action="append", default=[])
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()
    if not 0.0 <= args.delay <= 3600.0:
        parser.error("--delay must be between 0 and 3600 seconds")

    documents = {}
    for item in args.doc:
        name, _, text = item.partition("=")
        documents[name] = json.dumps(json.loads(text)).encode("utf-8")
    held = set(args.hold)
    never = threading.Event()
    out = threading.Lock()

    def emit(**fields):
        with out:
            sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
            sys.stdout.flush()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            name = unquote(urlsplit(self.path).path.rstrip("/").rsplit("/", 1)[-1])
            emit(event="get", doc=name, held=name in held)
            if name in held:
                # Held until the process ends; the handler thread is a daemon.
                never.wait()
                return
            if args.delay > 0:
                time.sleep(args.delay)
            body = documents.get(name)
            status = 200 if body is not None else 404
            if body is None:
                body = b'{"error": "not_found", "reason": "missing"}'
            try:
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                # The server gave up on a late read and closed its connection.
                self.close_connection = True

    class Server(ThreadingHTTPServer):
        # The server's whole pool of connections may open at once: a short
        # backlog would drop some and delay them by the kernel's retry.
        request_queue_size = 128
        daemon_threads = True

    server = Server(("127.0.0.1", args.port), Handler)
    emit(event="listening", port=server.server_address[1])
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
