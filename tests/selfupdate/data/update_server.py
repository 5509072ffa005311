#!/usr/bin/env python3
"""A scriptable download server for the update tests.

Serves HTTPS (and plain HTTP on a second port) on loopback. Each request
looks its path up in DIR/routes.json, read afresh per request:
  {"/path": {"status": 200, "file": "name"}          file under DIR
  {"/path": {"status": 200, "body": "text"}}
  {"/path": {"status": 302, "location": "https://..."}}
  {"/path": {"stall": true}}                          headers (no length), a few bytes, then silence
  {"/path": {"endless": true}}                        200 without length, bytes until the client leaves
  {"/path": {"file": "name", "length": 123}}          a Content-Length other than the body's
  {"/path": {"trickle_headers": true}}                one header line every 0.2 s, never done
  {"/path": {"header_flood": true}}                   header lines as fast as they go, never done
  {"/path": {"delay": 0.5, ...}}                      waits that many seconds, then answers as the rest says
Unknown paths answer 404. Every request path is appended to DIR/requests.log.
When listening, "HTTPS_PORT HTTP_PORT" is written to the port file.
"""
import argparse
import http.server
import json
import os
import shutil
import ssl
import threading
import time


def make_handler(root):
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            with lock:
                with open(os.path.join(root, "requests.log"), "a") as f:
                    f.write(self.path + "\n")
            try:
                with open(os.path.join(root, "routes.json")) as f:
                    routes = json.load(f)
            except FileNotFoundError:
                routes = {}
            route = routes.get(self.path)
            if route is not None and route.get("delay"):
                time.sleep(route["delay"])
            if route is None:
                self.send_response(404)
                self.send_header("Content-Length", "9")
                self.end_headers()
                self.wfile.write(b"not found")
                return
            try:
                if route.get("endless"):
                    self.send_response(200)
                    self.send_header("Connection", "close")
                    self.end_headers()
                    chunk = b"x" * 65536
                    while True:
                        self.wfile.write(chunk)
                if route.get("trickle_headers"):
                    self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                    for i in range(100000):
                        self.wfile.write(b"X-Slow-%d: 1\r\n" % i)
                        self.wfile.flush()
                        time.sleep(0.2)
                    return
                if route.get("header_flood"):
                    self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                    line = b"X-Flood: " + b"y" * 100 + b"\r\n"
                    while True:
                        self.wfile.write(line * 100)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                return
            if route.get("stall"):
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"x" * 10)
                self.wfile.flush()
                time.sleep(3600)
                return
            status = route.get("status", 200)
            self.send_response(status)
            if "location" in route:
                self.send_header("Location", route["location"])
            if "file" in route:
                path = os.path.join(root, route["file"])
                self.send_header("Content-Length", str(route.get("length", os.path.getsize(path))))
                self.end_headers()
                with open(path, "rb") as f:
                    shutil.copyfileobj(f, self.wfile)
                return
            body = route.get("body", "").encode()
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up mid-transfer are part of the tests.
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--https-port", type=int, default=0)
    args = p.parse_args()

    handler = make_handler(args.dir)
    https = QuietServer(("127.0.0.1", args.https_port), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    https.socket = ctx.wrap_socket(https.socket, server_side=True)
    plain = QuietServer(("127.0.0.1", 0), handler)

    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (https.server_address[1], plain.server_address[1]))
    os.rename(tmp, args.port_file)

    threading.Thread(target=plain.serve_forever, daemon=True).start()
    https.serve_forever()


if __name__ == "__main__":
    main()
