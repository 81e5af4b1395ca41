#!/usr/bin/python3
"""A WebSocket echo server for the proxy tests: every message comes back as it came.

usage: ws_echo.py PORT
"""
import asyncio
import sys

import websockets


async def echo(socket, path=None):
    async for message in socket:
        await socket.send(message)


async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), max_size=None):
        print("listening", flush=True)
        await asyncio.Future()


asyncio.run(main())
