#!/usr/bin/python3
"""A gRPC server of the "gun" tunnel service for the interop tests.

usage: gun_server.py PORT UPSTREAM_PORT TUN_PATH MULTI_PATH

Each call to TUN_PATH (messages with one bytes field 1) or MULTI_PATH (field 1 repeated) opens
a TCP connection to 127.0.0.1:UPSTREAM_PORT and carries the bytes both ways. The end of the
client's messages ends the upstream's sending side; the upstream's end finishes the call with
status OK, and a call cancelled or cut off closes its upstream connection. Any other method is
answered UNIMPLEMENTED by the library. Messages stay raw bytes: no generated code, the protobuf
wire form is read and written here.
"""
import socket
import sys
import threading
from concurrent import futures

import grpc


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def read_varint(buf, at):
    n = shift = 0
    while True:
        if at >= len(buf) or shift > 63:
            raise ValueError("truncated varint")
        b = buf[at]
        at += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, at


def chunks_of(message):
    """The bytes of every field 1 of a Hunk or MultiHunk; other fields are skipped."""
    at = 0
    while at < len(message):
        key, at = read_varint(message, at)
        field, wire = key >> 3, key & 7
        if wire == 0:
            _, at = read_varint(message, at)
        elif wire == 1:
            at += 8
        elif wire == 5:
            at += 4
        elif wire == 2:
            size, at = read_varint(message, at)
            if at + size > len(message):
                raise ValueError("truncated field")
            if field == 1:
                yield message[at:at + size]
            at += size
        else:
            raise ValueError("bad wire type")
        if at > len(message):
            raise ValueError("truncated field")


class Upstream:
    """A call's connection to the upstream. Either direction may end it at any time; the socket
    is closed only once both are done with it, so its descriptor cannot be reused under one."""

    def __init__(self, port):
        self.conn = socket.create_connection(("127.0.0.1", port))
        self.lock = threading.Lock()
        self.users = 2
        self.closed = False

    def end(self):
        with self.lock:
            if not self.closed:
                try:
                    self.conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass  # the peer is gone already

    def done(self):
        with self.lock:
            self.users -= 1
            if self.users == 0:
                self.closed = True
                self.conn.close()


def hunk(data):
    return b"\x0a" + varint(len(data)) + data


class Gun(grpc.GenericRpcHandler):
    def __init__(self, upstream, tun, multi):
        self.upstream = upstream
        self.paths = {tun, multi}

    def service(self, details):
        if details.method not in self.paths:
            return None
        return grpc.stream_stream_rpc_method_handler(self.tun)

    def tun(self, requests, context):
        up = Upstream(self.upstream)
        # A call that ends before the upstream does (the client cancels it or goes away) ends
        # the upstream too; otherwise the reply loop below waits on it forever.
        context.add_callback(up.end)

        def carry_up():
            try:
                for message in requests:
                    for chunk in chunks_of(message):
                        up.conn.sendall(chunk)
                up.conn.shutdown(socket.SHUT_WR)
            except (OSError, ValueError, grpc.RpcError):
                up.end()
            finally:
                up.done()

        threading.Thread(target=carry_up, daemon=True).start()
        try:
            while True:
                data = up.conn.recv(65536)
                if not data:
                    return
                yield hunk(data)
        finally:
            up.end()
            up.done()


def main():
    port, upstream, tun, multi = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=64))
    server.add_generic_rpc_handlers((Gun(upstream, tun, multi),))
    server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()
    server.wait_for_termination()


if __name__ == "__main__":
    main()
