"""The site the harness serves: its files, their bytes, and the answers they make."""

import os
import random
import re

PORT = 8080
HOST = "127.0.0.1"
# The entry point, which child processes run again with a hidden flag.
HARNESS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "harness.py")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HARNESS)))
SITE_PAGE = (b"<html><script>var blocked = false; document.addEventListener(\"visibilitychange\", "
             b"function() { if (!blocked && document.hidden) {blocked = true;alert('Blocked once');}});"
             b"</script></html>")
NOT_FOUND = b"<html>404 :(</html>"
HELLO = b"Hello from the fault harness.\n"
BIG_SIZE = 1024 * 1024
# A worker keeps the descriptor of a file it served until unused this long (kKeptDescriptorIdle).
KEPT_DESCRIPTOR_IDLE = 5
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CLOSE_TOO_BIG = b"\x88\x02\x03\xf1"
# The whole answer to a request the parser rejects: malformed, a head too large, no memory for it.
REFUSAL = re.compile(rb"HTTP/1\.1 (400 Bad Request|431 Request Header Fields Too Large|"
                     rb"503 Service Unavailable)\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n\Z")
CLK_TCK = os.sysconf("SC_CLK_TCK")


def response(body, keep_alive=False):
    connection = b"Keep-Alive" if keep_alive else b"Close"
    return (b"HTTP/1.1 200 OK\r\nConnection: " + connection + b"\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n\r\n" + body)


# Descriptors the harness asks for, where it may raise its hard limit (as root): thousands of
# connections at once, and the server, which inherits it, holds one for each.
WANTED_DESCRIPTORS = 65536
HUGE_SIZE = 20 * 1024 ** 3


def make_site(workdir):
    www = os.path.join(workdir, "www")
    os.makedirs(www)
    with open(os.path.join(www, "hello.txt"), "wb") as f:
        f.write(HELLO)
    with open(os.path.join(www, "big.bin"), "wb") as f:
        f.write(random.Random(7).randbytes(BIG_SIZE))
    with open(os.path.join(www, "huge.bin"), "wb") as f:
        f.truncate(HUGE_SIZE)
