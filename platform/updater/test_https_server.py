#!/usr/bin/env python3
"""HTTPS answers that openssl s_server cannot give, for the updater's tests.

Usage: test_https_server.py CERT KEY. Listens on 127.0.0.1 at a free port,
prints the port on the first line of standard output and serves until killed:
  /redirect-http   302 to a plain-http URL
  /endless         200 with no length and a body that does not end
  /no-content      204
  /trickle         200 announcing 100000 bytes, sent 31 bytes every 0.1 s
"""
import http.server
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/redirect-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/latest.json" % self.server.server_port)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"x" * 65536
            try:
                # Bounded so that a client that never stops cannot keep it busy.
                for _ in range(16384):
                    self.wfile.write(block)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True
        elif self.path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                # Bounded: 20 s at most, whatever the client does.
                for _ in range(200):
                    self.wfile.write(b"y" * 31)
                    self.wfile.flush()
                    time.sleep(0.1)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True
        elif self.path == "/no-content":
            self.send_response(204)
            self.end_headers()
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
