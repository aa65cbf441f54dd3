#!/usr/bin/env python3
"""A backend of the scale-out recipe: answers every GET with its own name,
the address the request came from (which brondell instance) and the client
address brondell put in X-Forwarded-For (the one the PROXY header named).

    backend.py NAME ADDRESS PORT
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    # Keep-alive, so brondell's pooled backend connections are reused.
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/health":
            body = b"ok\n"
        else:
            body = "backend={} instance={} client={}\n".format(
                self.server.name, self.client_address[0],
                self.headers.get("X-Forwarded-For", "-")).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        # Every answer names its backend: none may come from a cache.
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    name, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    server = http.server.ThreadingHTTPServer((address, port), Handler)
    server.daemon_threads = True
    server.name = name
    server.serve_forever()


if __name__ == "__main__":
    main()
