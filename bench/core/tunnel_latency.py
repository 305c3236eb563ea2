#!/usr/bin/env python3
"""Small exchanges over each path to an echo service of its own: the time a new connection
takes until its first byte comes back, and the round trip of one byte over a connection that
is already open. Paths take turns within every round, so they share the machine's state.

  tunnel_latency.py [--rounds N] [--connections N] [--trips N] [--cafile PEM] \
      [--cert PEM --key PEM] NAME=socks:PORT[,REFERENCE] | NAME=tls:HOST[,REFERENCE] ...

socks:PORT goes through the SOCKS5 proxy on 127.0.0.1:PORT to the plain echo service; tls:HOST
is a TLS connection straight to the TLS echo service (made with --cert and --key), checked
against --cafile for the name HOST. Prints each path's medians in microseconds, then each
round's medians against those of the path named REFERENCE as min/median/max over the rounds.
"""
import argparse
import socket
import ssl
import statistics
import struct
import sys
import threading
import time


def echo_server(wrap=None):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(256)

    def serve(conn):
        try:
            if wrap is not None:
                conn = wrap.wrap_socket(conn, server_side=True)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        finally:
            conn.close()

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def recv_exact(sock, n):
    got = b""
    while len(got) < n:
        part = sock.recv(n - len(got))
        if not part:
            raise OSError("the connection ended after %d of %d bytes" % (len(got), n))
        got += part
    return got


def socks_connect(proxy_port, port):
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(b"\x05\x01\x00")
    if recv_exact(sock, 2) != b"\x05\x00":
        raise OSError("the SOCKS5 proxy refused the greeting")
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    head = recv_exact(sock, 4)
    if head[1] != 0:
        raise OSError("the SOCKS5 proxy answered %d" % head[1])
    if head[3] == 1:
        recv_exact(sock, 4 + 2)
    elif head[3] == 4:
        recv_exact(sock, 16 + 2)
    else:
        recv_exact(sock, recv_exact(sock, 1)[0] + 2)
    return sock


class Path:
    def __init__(self, spec, echo_port, tls_port, tls_client):
        self.name, _, target = spec.partition("=")
        target, _, self.reference = target.partition(",")
        kind, _, arg = target.partition(":")
        if kind == "socks":
            proxy = int(arg)
            self.connect = lambda: socks_connect(proxy, echo_port)
        elif kind == "tls":
            def connect():
                sock = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                return tls_client.wrap_socket(sock, server_hostname=arg)
            self.connect = connect
        else:
            sys.exit("unknown path %s" % spec)
        self.setup = []
        self.trip = []

    def run(self, connections, trips):
        setups, rtts = [], []
        for _ in range(connections):
            start = time.perf_counter()
            sock = self.connect()
            sock.sendall(b"x")
            recv_exact(sock, 1)
            setups.append(time.perf_counter() - start)
            sock.close()
        sock = self.connect()
        sock.sendall(b"x")
        recv_exact(sock, 1)
        for _ in range(trips):
            start = time.perf_counter()
            sock.sendall(b"x")
            recv_exact(sock, 1)
            rtts.append(time.perf_counter() - start)
        sock.close()
        setup, trip = statistics.median(setups), statistics.median(rtts)
        self.setup.append(setup)
        self.trip.append(trip)
        return setup, trip


def spread(values):
    return "min %.2f median %.2f max %.2f" % (min(values), statistics.median(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--trips", type=int, default=500)
    parser.add_argument("--cafile")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()

    echo_port = echo_server()
    tls_port, tls_client = 0, None
    if args.cert:
        server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.load_cert_chain(args.cert, args.key)
        tls_port = echo_server(server)
        tls_client = ssl.create_default_context(cafile=args.cafile)
    paths = [Path(spec, echo_port, tls_port, tls_client) for spec in args.paths]

    print("%-6s %-14s %14s %14s" % ("round", "path", "connect_us", "roundtrip_us"))
    for round_ in range(1, args.rounds + 1):
        for path in paths:
            setup, trip = path.run(args.connections, args.trips)
            print("%-6d %-14s %14.0f %14.0f" % (round_, path.name, setup * 1e6, trip * 1e6))
    by_name = {path.name: path for path in paths}
    print("against the reference (above 1: slower), min/median/max over the rounds:")
    for path in paths:
        if not path.reference:
            continue
        base = by_name[path.reference]
        setup = [p / b for p, b in zip(path.setup, base.setup)]
        trip = [p / b for p, b in zip(path.trip, base.trip)]
        print("  %-24s connect %s   roundtrip %s"
              % (path.name + " / " + base.name, spread(setup), spread(trip)))


if __name__ == "__main__":
    main()
