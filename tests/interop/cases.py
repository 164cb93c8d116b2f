"""What the Python-driven clients send and expect to see; harness.py runs them with the server up."""

import os
from pathlib import Path
from urllib.parse import urlsplit

URL = os.environ.get("ORVANE_URL", "http://127.0.0.1:8080")
WS_URL = os.environ.get("ORVANE_WS_URL", "ws://127.0.0.1:8080/")
WWW = Path(os.environ.get("ORVANE_WWW", "www"))
HOST, PORT = urlsplit(URL).hostname, urlsplit(URL).port

SITE_PAGE = (b"<html><script>var blocked = false; document.addEventListener(\"visibilitychange\", "
             b"function() { if (!blocked && document.hidden) {blocked = true;alert('Blocked once');}});"
             b"</script></html>")
NOT_FOUND_PAGE = b"<html>404 :(</html>"


def http_cases():
    """(path, body of its GET). big.bin is past the size up to which a body is copied behind its
    head, so both ways of sending a response are covered."""
    return [
        ("/hello.txt", (WWW / "hello.txt").read_bytes()),
        ("/big.bin", (WWW / "big.bin").read_bytes()),
        ("/", SITE_PAGE),
        ("/asd", SITE_PAGE),
        ("/nothing", NOT_FOUND_PAGE),
    ]


def head(length, connection="Keep-Alive"):
    """The whole head of every response."""
    return b"HTTP/1.1 200 OK\r\nConnection: %s\r\nContent-Length: %d\r\n\r\n" % (connection.encode(), length)


def text(size):
    """Valid UTF-8 of exactly `size` bytes, with two- and three-byte characters where it fits."""
    alphabet = "é✓-0123456789abcdefghijklmnopqrstuvwxyz"
    chars, used, i = [], 0, 0
    while True:
        ch = alphabet[i % len(alphabet)]
        if used + len(ch.encode()) > size:
            break
        chars.append(ch)
        used += len(ch.encode())
        i += 1
    return "".join(chars) + "." * (size - used)


def pieces(message, max_bytes):
    """`message` cut at character boundaries into pieces of at most `max_bytes` UTF-8 bytes."""
    out, piece, used = [], [], 0
    for ch in message:
        n = len(ch.encode())
        if used + n > max_bytes:
            out.append("".join(piece))
            piece, used = [], 0
        piece.append(ch)
        used += n
    out.append("".join(piece))
    return out


# Payload lengths around the frame header's length forms, and single frames far larger than the
# server's 1024-byte read passes, as clients send them: (name, is binary, payload). A binary
# message comes back as text with the same bytes.
WS_MESSAGES = [
    ("text 1 byte", False, text(1)),
    ("text 125 bytes, the largest 7-bit length", False, text(125)),
    ("text 126 bytes, the smallest 16-bit length", False, text(126)),
    ("text 1017 bytes, past one read pass", False, text(1017)),
    ("binary 200 bytes", True, text(200)),
    ("text 100 KB in one frame", False, text(100_000)),
    ("binary 1 MiB in one frame", True, text(1 << 20)),
]
# Past the 16-bit length too, so the echo needs the 64-bit one.
FRAGMENTED_SIZE = 70_000
FRAGMENT_BYTES = 1000
