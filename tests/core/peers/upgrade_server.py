#!/usr/bin/python3
"""An HTTP/1.1 upgrade server for the interop tests.

usage: upgrade_server.py PORT UPSTREAM_PORT PATH

A GET for PATH with "Upgrade: websocket" is answered 101 and the connection then carries its
bytes both ways to a TCP connection to 127.0.0.1:UPSTREAM_PORT, with no framing. Early bytes in
Sec-WebSocket-Protocol (base64url) go upstream first and the header is named back. Any other
path is answered 404, a request without the upgrade 400.
"""
import base64
import socket
import sys
import threading


def relay(src, dst):
    """Copies until src ends or fails (a reset too), then ends dst's sending side."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def answer(client, status):
    client.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    client.close()


def serve(client, upstream, path):
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = client.recv(65536)
        if not data or len(buf) > 65536:
            client.close()
            return
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    if len(parts) != 3 or parts[0] != "GET" or parts[1] != path:
        return answer(client, b"404 Not Found")
    if fields.get("upgrade", "").lower() != "websocket":
        return answer(client, b"400 Bad Request")
    conn = socket.create_connection(("127.0.0.1", upstream))
    reply = b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    early = fields.get("sec-websocket-protocol", "")
    if early:
        conn.sendall(base64.urlsafe_b64decode(early + "=" * (-len(early) % 4)))
        reply += b"Sec-WebSocket-Protocol: " + early.encode() + b"\r\n"
    client.sendall(reply + b"\r\n")
    if rest:
        conn.sendall(rest)
    down = threading.Thread(target=relay, args=(conn, client), daemon=True)
    down.start()
    relay(client, conn)
    down.join()
    client.close()
    conn.close()


def main():
    port, upstream, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, upstream, path), daemon=True).start()


if __name__ == "__main__":
    main()
