#!/usr/bin/env python3
"""HTTP/1.1 clients that each send one persistent request on a new connection
and close it once the response has come, as a browser or curl run once per
URL does: the load under which a proxy's server connections can only be
reused across client connections.

Usage: one_request_each.py PROXY_PORT URL [CONCURRENCY=50] [REQUESTS=5000]
Prints the number of complete 200 responses. Connects to 127.0.0.1 only.
"""
import asyncio
import sys


async def one(port, url, host):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(f"GET {url} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        head = await reader.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        await reader.readexactly(length)
        return head.startswith(b"HTTP/1.1 200") or head.startswith(b"HTTP/1.0 200")
    finally:
        writer.close()


async def main():
    port = int(sys.argv[1])
    url = sys.argv[2]
    concurrency = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    requests = int(sys.argv[4]) if len(sys.argv) > 4 else 5000
    host = url.split("/")[2]
    left = requests
    done = 0

    async def client():
        nonlocal left, done
        while left > 0:
            left -= 1
            try:
                if await asyncio.wait_for(one(port, url, host), 30):
                    done += 1
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
                pass

    await asyncio.gather(*(client() for _ in range(concurrency)))
    print(done)


asyncio.run(main())
