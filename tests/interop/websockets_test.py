#!/usr/bin/python3
"""Python's websockets (Debian's, for /usr/bin/python3) against the server that harness.py runs:
messages echoed as text, one of them sent in fragments."""

import asyncio
import sys
import unittest

try:
    import websockets
except ImportError:
    websockets = None

from cases import FRAGMENT_BYTES, FRAGMENTED_SIZE, WS_MESSAGES, WS_URL, pieces, text

TIMEOUT = 10


def connect():
    # The server answers no ping, so keepalive pings would only come back as text messages, and
    # it never sends a close frame: waiting for one would only wait out close_timeout.
    return websockets.connect(WS_URL, open_timeout=TIMEOUT, close_timeout=1, ping_interval=None,
                              max_size=None)


class Websockets(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        # The test loop runs in debug mode, which would report building the long message as slow.
        asyncio.get_running_loop().slow_callback_duration = 5

    async def test_messages_echoed_as_text(self):
        async with connect() as ws:
            for name, binary, payload in WS_MESSAGES:
                with self.subTest(name):
                    await ws.send(payload.encode() if binary else payload)
                    echo = await asyncio.wait_for(ws.recv(), TIMEOUT)
                    self.assertIsInstance(echo, str, "the echo is a text message")
                    self.assertEqual(echo, payload)

    async def test_fragmented_message_echoed_as_one(self):
        message = text(FRAGMENTED_SIZE)
        fragments = pieces(message, FRAGMENT_BYTES)
        async with connect() as ws:
            # An iterable is sent as one message, a frame per item.
            await ws.send(fragments)
            echo = await asyncio.wait_for(ws.recv(), TIMEOUT)
            self.assertIsInstance(echo, str, "the echo is a text message")
            self.assertTrue(echo == message, f"echo of {len(echo.encode())} bytes differs from the "
                                             f"{FRAGMENTED_SIZE}-byte message sent in {len(fragments)} frames")


if __name__ == "__main__":
    if websockets is None:
        print(f"SKIP: no websockets module for {sys.executable} (scripts/install-deps.sh interop)")
        sys.exit(77)
    unittest.main(verbosity=2)
