#!/usr/bin/python3
"""Sends one binary message of SIZE bytes over a WebSocket and checks the echo, then
closes. Prints "echoed SIZE" on success.

usage: ws_client.py URL SIZE [CA-FILE]
"""
import asyncio
import os
import ssl
import sys

import websockets


async def main():
    url, size = sys.argv[1], int(sys.argv[2])
    context = None
    if url.startswith("wss:"):
        context = ssl.create_default_context(cafile=sys.argv[3] if len(sys.argv) > 3 else None)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    message = os.urandom(size)
    async with websockets.connect(url, ssl=context, max_size=None, open_timeout=10, close_timeout=5) as socket:
        await socket.send(message)
        back = await asyncio.wait_for(socket.recv(), 20)
        if back != message:
            print("echo differs: %d bytes back" % len(back))
            return 1
    print("echoed %d" % size)
    return 0


sys.exit(asyncio.run(main()))
