#!/usr/bin/python3
"""The message board (examples/board) asked with real clients: Python's http.client, raw sockets
and websockets (Debian's python3-websockets).

    board_test.py BINARY WEB_ROOT

Starts BINARY on a port it chooses, serving WEB_ROOT, runs every case against it, then stops it
the way a user does: one byte on its standard input. examples_test.py imports it to ask the builds
made out of tree (smoke()).
"""

import asyncio
import ctypes
import http.client
import json
import re
import resource
import signal
import subprocess
import sys
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

try:
    import websockets
except ImportError:
    websockets = None

# Waits for what must come; generous, so a loaded machine (or a sanitizer) only makes them slower.
TIMEOUT = 30
# The long poll's wait, which the 204 case sits out.
WAIT_SECONDS = 25
CAPACITY = 1000
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
JSON = "application/json"
FORM = "application/x-www-form-urlencoded"


def die_with_parent():
    # The board ignores end of file on stdin: should this process die, the kernel ends it.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Board:
    """The board binary in a child process, on the port it chose."""

    def __init__(self, binary, www, workdir=None):
        self.process = subprocess.Popen([str(binary), "0", str(www)], cwd=workdir,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, preexec_fn=die_with_parent)
        line = self.process.stdout.readline().decode()
        found = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not found:
            self.process.kill()
            raise AssertionError(f"no address announced: {line!r} {self.process.stderr.read()!r}")
        self.port = int(found.group(1))
        # Whatever it writes later must not fill a pipe nobody reads.
        self.stderr = []
        threading.Thread(target=lambda: self.stderr.extend(self.process.stderr), daemon=True).start()
        threading.Thread(target=lambda: self.process.stdout.read(), daemon=True).start()

    def stop(self):
        try:
            self.process.stdin.write(b"q")
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        status = self.process.wait(timeout=60)
        assert status == 0, f"the board stopped with status {status}: {b''.join(self.stderr)!r}"


class Client:
    """http.client on one connection that asks to be kept (the server keeps it only then)."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)

    def ask(self, method, path, body=None, content_type=None, headers=None):
        fields = {"Connection": "Keep-Alive", **(headers or {})}
        if content_type is not None:
            fields["Content-Type"] = content_type
        if isinstance(body, str):
            body = body.encode()
        self.connection.request(method, path, body=body, headers=fields)
        response = self.connection.getresponse()
        return response, response.read()

    def post(self, fields, content_type=JSON):
        body = json.dumps(fields) if isinstance(fields, dict) else fields
        return self.ask("POST", "/api/messages", body, content_type)

    def close(self):
        self.connection.close()


def raw_exchange(port, request):
    """Sends `request` as it is and reads until the server closes: the whole answer."""
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(request)
        chunks = []
        while chunk := sock.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


def live(port, path="/live"):
    return websockets.connect(f"ws://127.0.0.1:{port}{path}", open_timeout=TIMEOUT,
                              close_timeout=TIMEOUT, ping_interval=None, max_size=None)


async def next_message(socket):
    return json.loads(await asyncio.wait_for(socket.recv(), TIMEOUT))


class BoardTest(unittest.TestCase):
    binary = None
    www = None

    @classmethod
    def setUpClass(cls):
        cls.board = Board(cls.binary, cls.www)
        cls.port = cls.board.port

    @classmethod
    def tearDownClass(cls):
        cls.board.stop()

    def setUp(self):
        self.client = Client(self.port)

    def tearDown(self):
        self.client.close()

    def assertJsonError(self, response, body, status):
        self.assertEqual(response.status, status, body)
        self.assertEqual(response.getheader("Content-Type"), JSON)
        error = json.loads(body)
        self.assertEqual(list(error), ["error"])
        self.assertIsInstance(error["error"], str)

    def assertMessage(self, message, author, text):
        self.assertEqual(list(message), ["id", "author", "text", "time"])
        self.assertIsInstance(message["id"], int)
        self.assertEqual((message["author"], message["text"]), (author, text))
        self.assertRegex(message["time"], TIME)

    def post_ok(self, author, text):
        response, body = self.client.post({"author": author, "text": text})
        self.assertEqual(response.status, 201, body)
        return json.loads(body)

    def last_id(self):
        return self.post_ok("counter", "where are we")["id"]

    # The page and its files.

    def test_page_and_its_files_with_their_types(self):
        www = Path(self.www)
        cases = [
            ("/", "text/html; charset=utf-8", (www / "index.html").read_bytes()),
            ("/app.js", "text/javascript; charset=utf-8", (www / "app.js").read_bytes()),
            ("/style.css", "text/css; charset=utf-8", (www / "style.css").read_bytes()),
            ("/favicon.svg", "image/svg+xml", (www / "favicon.svg").read_bytes()),
        ]
        for path, content_type, content in cases:
            for method in ("GET", "HEAD"):
                with self.subTest(method=method, path=path):
                    response, body = self.client.ask(method, path)
                    self.assertEqual(response.status, 200)
                    self.assertEqual(response.getheader("Content-Type"), content_type)
                    self.assertEqual(response.getheader("Content-Length"), str(len(content)))
                    self.assertEqual(body, content if method == "GET" else b"")
        page = (www / "index.html").read_text()
        self.assertIn('<script type="module" src="/app.js"></script>', page)
        self.assertIn('<link rel="stylesheet" href="/style.css">', page)

    def test_other_paths_get_404(self):
        cases = [
            ("/nothing", "text/html; charset=utf-8"),
            ("/live", "text/html; charset=utf-8"),
            ("/api", JSON),
            ("/api/nothing", JSON),
            ("/api/messages/", JSON),
            ("/api/messages/x", JSON),
            ("/api/messages/0", JSON),
            ("/api/messages/1/more", JSON),
            ("/api/messages/99999999999", JSON),
        ]
        for path, content_type in cases:
            for method in ("GET", "HEAD"):
                with self.subTest(method=method, path=path):
                    response, body = self.client.ask(method, path)
                    self.assertEqual(response.status, 404)
                    self.assertEqual(response.getheader("Content-Type"), content_type)
                    if method == "HEAD":
                        self.assertEqual(body, b"")
                    elif content_type == JSON:
                        self.assertJsonError(response, body, 404)
                    else:
                        self.assertIn(b"<html", body)

    # Posts.

    def test_post_json_and_form(self):
        cases = [
            (JSON, {"author": "ann", "text": "héllo ✓ 🎉"}, "ann", "héllo ✓ 🎉"),
            ("application/json; charset=UTF-8", {"author": "a", "text": "b"}, "a", "b"),
            ("Application/JSON", {"text": "typed in capitals", "extra": 1}, "anonymous",
             "typed in capitals"),
            (JSON, {"author": "  ", "text": "blank author"}, "anonymous", "blank author"),
            (FORM, "author=bob&text=hi+there%21+%E2%9C%93", "bob", "hi there! ✓"),
            (FORM + "; charset=utf-8", "text=first&text=second&author=c", "c", "first"),
            (FORM, "text=no+author", "anonymous", "no author"),
        ]
        for content_type, fields, author, text in cases:
            with self.subTest(content_type=content_type, fields=fields):
                response, body = self.client.post(fields, content_type)
                self.assertEqual(response.status, 201, body)
                self.assertEqual(response.getheader("Content-Type"), JSON)
                message = json.loads(body)
                self.assertMessage(message, author, text)
                self.assertEqual(response.getheader("Location"), f"/api/messages/{message['id']}")
                again, stored = self.client.ask("GET", response.getheader("Location"))
                self.assertEqual(again.status, 200)
                self.assertEqual(again.getheader("Content-Type"), JSON)
                self.assertEqual(stored, body)

    def test_refused_posts(self):
        cases = [
            (JSON, b'{"text":', 400),
            (JSON, b"", 400),
            (JSON, b'{"author": "a", "text": "\xff"}', 400),
            (JSON, b'{"text": "\\ud800"}', 400),
            (FORM, b"text=%FF", 400),
            (FORM, b"author=%C0%80&text=x", 400),
            ("text/plain", b'{"text": "x"}', 415),
            (None, b'{"text": "x"}', 415),
            ("application/json; charset=latin-1", b'{"text": "x"}', 415),
            ("multipart/form-data; boundary=x", b"--x--", 415),
            (JSON, b"[1, 2]", 422),
            (JSON, b'"text"', 422),
            (JSON, b'{"author": "a"}', 422),
            (JSON, b'{"text": ""}', 422),
            (JSON, b'{"text": " \\n\\t "}', 422),
            (JSON, b'{"text": 5}', 422),
            (JSON, b'{"text": "x", "author": null}', 422),
            (JSON, b'{"text": "x", "author": ["a"]}', 422),
            (JSON, json.dumps({"text": "é" * 1001}).encode(), 422),
            (JSON, json.dumps({"text": "x", "author": "✓" * 65}).encode(), 422),
            (FORM, b"author=x", 422),
            (FORM, b"text=", 422),
        ]
        for content_type, body, status in cases:
            with self.subTest(content_type=content_type, body=body[:40]):
                response, answer = self.client.ask("POST", "/api/messages", body, content_type)
                self.assertJsonError(response, answer, status)

    def test_lengths_count_characters_not_bytes(self):
        message = self.post_ok("é" * 64, "✓" * 1000)
        self.assertEqual(len(message["text"].encode()), 3000)
        self.assertEqual(message["author"], "é" * 64)

    def test_body_past_64_kib_refused_before_it_is_read(self):
        # Exactly 64 KiB is read and stored.
        small = json.dumps({"text": "just fits"}).encode()
        small += b" " * (65536 - len(small))
        response, body = self.client.ask("POST", "/api/messages", small, JSON)
        self.assertEqual(response.status, 201, body)
        # One byte more is refused on its head alone: no 100 Continue, the connection closed.
        head = (b"POST /api/messages HTTP/1.1\r\nHost: board\r\nConnection: Keep-Alive\r\n"
                b"Content-Type: application/json\r\nContent-Length: 65537\r\n"
                b"Expect: 100-continue\r\n\r\n")
        answer = raw_exchange(self.port, head)
        head_part, _, body = answer.partition(b"\r\n\r\n")
        lines = head_part.decode().split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 413 Content Too Large")
        fields = dict(line.split(": ", 1) for line in lines[1:])
        self.assertEqual(fields["Connection"], "Close")
        self.assertEqual(fields["Content-Type"], JSON)
        self.assertIn("error", json.loads(body))

    def test_chunked_bodies_under_the_same_bound(self):
        post = json.dumps({"author": "chunks", "text": "in pieces"}).encode()
        # http.client sends an iterable body of no known length in chunks, one per item.
        response, body = self.client.ask("POST", "/api/messages", iter([post[:10], post[10:]]),
                                         JSON)
        self.assertEqual(response.status, 201, body)
        self.assertMessage(json.loads(body), "chunks", "in pieces")
        # Chunks past 64 KiB are answered as soon as they pass it, before the body ends.
        big = 70000
        answer = raw_exchange(self.port, b"POST /api/messages HTTP/1.1\r\nHost: board\r\n"
                                         b"Content-Type: application/json\r\n"
                                         b"Transfer-Encoding: chunked\r\n\r\n"
                                         + b"%x\r\n" % big + b" " * big + b"\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 Content Too Large\r\n"), answer[:200])
        self.assertIn(b"Connection: Close\r\n", answer)

    def test_other_methods_get_405(self):
        cases = [("/api/messages", "GET, POST"), ("/api/messages/1", "GET"), ("/api/wait", "GET")]
        for path, allowed in cases:
            for method in ("PUT", "DELETE", "PATCH", "OPTIONS"):
                with self.subTest(method=method, path=path):
                    response, body = self.client.ask(method, path)
                    self.assertJsonError(response, body, 405)
                    self.assertEqual(response.getheader("Allow"), allowed)

    # Listings.

    def test_listing_since_and_limit(self):
        first = self.post_ok("lister", "one")["id"]
        for text in ("two", "three", "four"):
            self.post_ok("lister", text)
        cases = [
            (f"since={first - 1}&limit=4", ["one", "two", "three", "four"]),
            (f"since={first}&limit=2", ["two", "three"]),
            (f"since={first + 2}", ["four"]),
            (f"limit=1&since={first + 1}", ["three"]),
            (f"since={first + 3}", []),
            ("since=18446744073709551615", []),
        ]
        for query, texts in cases:
            for method in ("GET", "HEAD"):
                with self.subTest(query=query, method=method):
                    response, body = self.client.ask(method, f"/api/messages?{query}")
                    self.assertEqual(response.status, 200)
                    self.assertEqual(response.getheader("Content-Type"), JSON)
                    if method == "HEAD":
                        self.assertEqual(body, b"")
                        continue
                    listing = json.loads(body)
                    self.assertEqual([m["text"] for m in listing], texts)
                    ids = [m["id"] for m in listing]
                    self.assertEqual(ids, sorted(ids))

    def test_listing_defaults_and_most(self):
        start = self.last_id()
        for i in range(210):
            self.post_ok("bulk", f"message {i}")
        _, body = self.client.ask("GET", f"/api/messages?since={start}")
        self.assertEqual([m["id"] for m in json.loads(body)], list(range(start + 1, start + 51)))
        _, body = self.client.ask("GET", f"/api/messages?since={start}&limit=200")
        self.assertEqual(len(json.loads(body)), 200)

    def test_bad_queries_get_400(self):
        for path in ("/api/messages", "/api/wait"):
            for query in ("since=-1", "since=abc", "since=", "since=1.5", "since=+1", "since=%201",
                          "since=18446744073709551616", "limit=0", "limit=201", "limit=x",
                          "limit=-5", "since=1&limit="):
                with self.subTest(path=path, query=query):
                    response, body = self.client.ask("GET", f"{path}?{query}")
                    self.assertJsonError(response, body, 400)

    def test_only_the_last_thousand_are_kept(self):
        for i in range(CAPACITY + 5):
            last = self.post_ok("flood", f"flood {i}")["id"]
        oldest = last - CAPACITY + 1
        _, body = self.client.ask("GET", "/api/messages?since=0&limit=1")
        self.assertEqual(json.loads(body)[0]["id"], oldest)
        response, _ = self.client.ask("GET", f"/api/messages/{oldest}")
        self.assertEqual(response.status, 200)
        response, body = self.client.ask("GET", f"/api/messages/{oldest - 1}")
        self.assertJsonError(response, body, 404)

    # The long poll.

    def test_wait_answers_at_once_when_there_is_news(self):
        last = self.last_id()
        response, body = self.client.ask("GET", f"/api/wait?since={last - 1}")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Type"), JSON)
        self.assertEqual([m["id"] for m in json.loads(body)], [last])

    def test_a_thousand_waiters_hold_no_worker(self):
        last = self.last_id()
        waiters = 1000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < waiters + 100:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, waiters + 1000), hard))

        async def wait_once(since, limit=None):
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            query = f"since={since}" + (f"&limit={limit}" if limit else "")
            writer.write(f"GET /api/wait?{query} HTTP/1.1\r\nHost: board\r\n\r\n".encode())
            answer = await reader.read()
            writer.close()
            head, _, body = answer.partition(b"\r\n\r\n")
            return head.split(b"\r\n")[0], body

        async def scenario():
            tasks = [asyncio.create_task(wait_once(last, 1 + i % 3)) for i in range(waiters)]
            # Every worker still serves while they all wait: the page, a listing, then a post.
            await asyncio.sleep(0.5)
            served = await asyncio.to_thread(self.client.ask, "GET", "/")
            self.assertEqual(served[0].status, 200)
            self.assertTrue(all(not task.done() for task in tasks))
            message = await asyncio.to_thread(self.post_ok, "waker", "wake up")
            return message, await asyncio.wait_for(asyncio.gather(*tasks), TIMEOUT * 2)

        message, answers = asyncio.run(scenario())
        for status_line, body in answers:
            self.assertEqual(status_line, b"HTTP/1.1 200 OK")
            self.assertEqual(json.loads(body)[0], message)

    def test_wait_ends_with_204(self):
        # An id far above any stored: only the end of the wait answers it. The connection goes on.
        def wait_out(method):
            client = Client(self.port)
            try:
                response, body = client.ask(method, "/api/wait?since=1000000000000")
                after = client.ask("GET", "/api/messages?limit=1")[0].status
                return response, body, after
            finally:
                client.close()

        with ThreadPoolExecutor(2) as pool:
            outcomes = list(pool.map(wait_out, ("GET", "HEAD")))
        for response, body, after in outcomes:
            self.assertEqual(response.status, 204)
            self.assertEqual(body, b"")
            self.assertIsNone(response.getheader("Content-Length"))
            self.assertEqual(response.getheader("Connection"), "Keep-Alive")
            self.assertEqual(after, 200)

    # The live view.

    def test_every_session_gets_every_message_once_in_order(self):
        sessions_count, http_posters, ws_posters, posts_each = 12, 3, 3, 25

        def http_poster(index):
            client = Client(self.port)
            try:
                for i in range(posts_each):
                    if i % 2:
                        response, body = client.post(f"author=h{index}&text=form+{i}", FORM)
                    else:
                        response, body = client.post({"author": f"h{index}", "text": f"json {i}"})
                    assert response.status == 201, body
            finally:
                client.close()

        async def scenario():
            sessions = [await live(self.port) for _ in range(sessions_count)]
            try:
                start = await asyncio.to_thread(self.last_id)
                total = (http_posters + ws_posters) * posts_each
                received = [[] for _ in sessions]

                async def gather(index, session):
                    # Messages before `start` may still arrive first; they are not this case's.
                    while len([i for i in received[index] if i > start]) < total:
                        message = await next_message(session)
                        self.assertNotIn("error", message)
                        received[index].append(message["id"])

                async def ws_poster(session, index):
                    for i in range(posts_each):
                        await session.send(json.dumps({"author": f"w{index}", "text": f"ws {i}"}))

                readers = [asyncio.create_task(gather(i, s)) for i, s in enumerate(sessions)]
                await asyncio.gather(
                    *(asyncio.to_thread(http_poster, i) for i in range(http_posters)),
                    *(ws_poster(sessions[i], i) for i in range(ws_posters)))
                await asyncio.wait_for(asyncio.gather(*readers), TIMEOUT * 2)
                _, body = await asyncio.to_thread(
                    self.client.ask, "GET", f"/api/messages?since={start}&limit=200")
                stored = [m["id"] for m in json.loads(body)]
                self.assertEqual(stored, list(range(start + 1, start + total + 1)))
                for ids in received:
                    self.assertEqual([i for i in ids if i > start], stored)
            finally:
                for session in sessions:
                    await session.close()

        asyncio.run(scenario())

    def test_refused_frames_answered_on_their_session_alone(self):
        async def scenario():
            async with live(self.port) as poster, live(self.port) as watcher:
                cases = ["not json", json.dumps({"text": ""}), json.dumps({"text": 5}),
                         json.dumps({"text": "x" * 70000}), b'{"text": "binary"}']
                for frame in cases:
                    await poster.send(frame)
                    self.assertIn("error", await next_message(poster))
                await poster.send(json.dumps({"author": "ws", "text": "good one"}))
                for session in (poster, watcher):
                    message = await next_message(session)
                    self.assertMessage(message, "ws", "good one")

        asyncio.run(scenario())

    def test_ping_pong_and_close(self):
        async def scenario():
            async with live(self.port) as session:
                pong = await session.ping(b"are you there")
                await asyncio.wait_for(pong, TIMEOUT)
                await session.close(code=1000, reason="bye")
                self.assertIsNotNone(session.close_rcvd, "the server answered the close")
                self.assertEqual(session.close_rcvd.code, 1000)

        asyncio.run(scenario())

    def test_other_websocket_paths_closed_with_1008(self):
        async def scenario():
            async with live(self.port, "/elsewhere") as session:
                with self.assertRaises(websockets.ConnectionClosed) as closed:
                    await asyncio.wait_for(session.recv(), TIMEOUT)
                self.assertEqual(closed.exception.rcvd.code, 1008)

        asyncio.run(scenario())


def smoke(binary, www, workdir=None):
    """The board's main roads on one build: the page, a post of each kind, a listing, one message,
    an error of each status, and a post seen live."""
    board = Board(binary, www, workdir)
    try:
        client = Client(board.port)
        response, body = client.ask("GET", "/")
        page = (Path(workdir or ".") / www / "index.html").read_bytes()
        assert response.status == 200 and body == page, response
        response, body = client.post({"author": "smoke", "text": "json"})
        assert response.status == 201, body
        first = json.loads(body)["id"]
        assert client.post("author=smoke&text=form", FORM)[0].status == 201
        response, body = client.ask("GET", f"/api/messages?since={first - 1}")
        assert [m["text"] for m in json.loads(body)] == ["json", "form"], body
        assert client.ask("GET", f"/api/messages/{first}")[0].status == 200
        for status, (method, path, body, content_type) in {
                400: ("POST", "/api/messages", "{", JSON),
                404: ("GET", "/nothing", None, None),
                405: ("PUT", "/api/messages", None, None),
                415: ("POST", "/api/messages", "x", "text/plain"),
                422: ("POST", "/api/messages", '{"text": ""}', JSON)}.items():
            assert client.ask(method, path, body, content_type)[0].status == status, status
        client.close()
        if websockets is not None:
            async def seen_live():
                async with live(board.port) as session:
                    await session.send(json.dumps({"author": "smoke", "text": "live"}))
                    return await next_message(session)
            assert asyncio.run(seen_live())["text"] == "live"
        else:
            print("websockets is missing: the live view goes unchecked")
    finally:
        board.stop()


if __name__ == "__main__":
    if websockets is None:
        print(f"SKIP: no websockets module for {sys.executable} (scripts/install-deps.sh interop)")
        sys.exit(77)
    BoardTest.binary, BoardTest.www = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
