#!/usr/bin/env python3
"""Independent peers for the WebSocket tests (tests/net/ws_test.cpp).

  ws_peer.py client URL SIZE     Python's websockets (Debian's 10.4) dials URL, sends SIZE
                                  random bytes as binary messages while reading, and checks
                                  that the same bytes come back; prints "echoed N".
  ws_peer.py server               a websockets server on 127.0.0.1 that echoes every message;
                                  prints "port N" first.
  ws_peer.py terminate CERT KEY UPSTREAM_PORT
                                  a TLS terminator with Python's ssl on 127.0.0.1: offers
                                  http/1.1 by ALPN, prints "port N", then for each connection
                                  "sni NAME alpn PROTOCOL" and pipes the plain bytes to
                                  127.0.0.1:UPSTREAM_PORT.
Every line is flushed at once; the test reads them as they come.
"""
import asyncio
import os
import socket
import ssl
import sys
import threading


def say(line):
    print(line, flush=True)


async def client(url, size):
    import websockets

    data = os.urandom(size)
    async with websockets.connect(url, max_size=None) as ws:
        async def send():
            for i in range(0, len(data), 40000):
                await ws.send(data[i:i + 40000])

        sender = asyncio.create_task(send())
        got = bytearray()
        while len(got) < len(data):
            message = await ws.recv()
            if not isinstance(message, bytes):
                raise SystemExit("a text message came back")
            got += message
        await sender
    if bytes(got) != data:
        raise SystemExit("the bytes that came back differ")
    say(f"echoed {len(got)}")


async def server():
    import websockets

    async def echo(ws, path=None):
        async for message in ws:
            await ws.send(message)

    async with websockets.serve(echo, "127.0.0.1", 0, max_size=None) as running:
        say(f"port {running.sockets[0].getsockname()[1]}")
        await asyncio.Future()


def pipe(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def terminate(cert, key, upstream_port):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    names = {}  # of the connection in its handshake; one at a time

    def note_name(_conn, name, _context):
        names["last"] = name

    context.sni_callback = note_name
    listener = socket.create_server(("127.0.0.1", 0))
    say(f"port {listener.getsockname()[1]}")
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            say(f"refused {e.__class__.__name__}")
            raw.close()
            continue
        say(f"sni {names.pop('last', None)} alpn {conn.selected_alpn_protocol()}")
        upstream = socket.create_connection(("127.0.0.1", upstream_port))
        threading.Thread(target=pipe, args=(conn, upstream), daemon=True).start()
        threading.Thread(target=pipe, args=(upstream, conn), daemon=True).start()


def main():
    mode = sys.argv[1]
    if mode == "client":
        asyncio.run(client(sys.argv[2], int(sys.argv[3])))
    elif mode == "server":
        asyncio.run(server())
    elif mode == "terminate":
        terminate(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
