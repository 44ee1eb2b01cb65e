#!/usr/bin/python3
"""A TCP copy of the same bytes over the same wire, to measure against.

    tcp_copy.py serve PORT BYTES      sends BYTES to each connection, with the
                                      congestion controller its first line names
    tcp_copy.py fetch HOST PORT CC LIMIT
                                      asks for a copy under CC (bbr, cubic, ...),
                                      reads it for at most LIMIT seconds and
                                      prints "fetched <bytes> <ms>"
"""

import socket
import sys
import threading
import time


def serve(port, size):
    block = bytes(range(256)) * 4096
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", port))
    listener.listen(8)
    print("listening", flush=True)

    def one(conn):
        with conn:
            cc = conn.makefile("rb").readline().strip()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, cc)
            left = size
            while left > 0:
                n = conn.send(block[: min(left, len(block))])
                left -= n
            conn.shutdown(socket.SHUT_WR)
            conn.recv(1)

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def fetch(host, port, cc, limit):
    began = time.monotonic()
    got = 0
    with socket.create_connection((host, port), timeout=limit) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, cc.encode())
        s.sendall(cc.encode() + b"\n")
        # A slow controller is measured by what it moved in the time.
        while (left := limit - (time.monotonic() - began)) > 0:
            s.settimeout(left)
            try:
                data = s.recv(1 << 20)
            except socket.timeout:
                break
            if not data:
                break
            got += len(data)
    print("fetched", got, int((time.monotonic() - began) * 1000), flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(int(sys.argv[2]), int(sys.argv[3]))
    elif len(sys.argv) == 6 and sys.argv[1] == "fetch":
        fetch(sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))
    else:
        sys.exit(__doc__)
