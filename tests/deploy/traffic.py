"""What the clients send through a balancer, each answer checked: HTTP requests on several
connections, and WebSocket sessions that echo."""

import asyncio
import http.client
import itertools
import threading
import time

try:
    import websockets
except ImportError:
    websockets = None

REQUEST_TIMEOUT = 10.0
# Between two requests of one client, and two messages of one session: traffic that keeps every
# instance busy without taking the shared machine's cores.
PAUSE = 0.004
# Every client stops after this many requests even if nobody stops it.
MAX_REQUESTS = 30_000
# Message sizes in turn: each length form of a frame header, and more than one read pass.
MESSAGE_SIZES = (5, 125, 126, 1000, 4000)


class Outcome:
    """One request: when it was sent and when it was answered or failed, and what went wrong, if
    anything."""

    __slots__ = ("sent", "done", "error")

    def __init__(self, sent, done, error):
        self.sent = sent
        self.done = done
        self.error = error


# The fields Java's HttpClient adds to every request in its default mode (Java 17): an upgrade to
# h2c, which the request is served without.
H2C_FIELDS = {"Connection": "Upgrade, HTTP2-Settings", "Content-Length": "0",
              "HTTP2-Settings": "AAEAAEAAAAIAAAAAAAMAAAAAAAQBAAAAAAUAAEAAAAYABgAA",
              "Upgrade": "h2c", "User-Agent": "Java-http-client/17.0.15"}


class HttpClients:
    """Client threads asking for each page in turn until stopped. Those that keep their connection
    send no Connection header (HTTP/1.1 keeps it), those that ask for h2c keep it too and send
    what Java's HttpClient sends; the others send "Connection: close" and open a new connection
    per request."""

    def __init__(self, address, port, pages, keeping, closing, upgrading=0):
        self.address = address
        self.port = port
        self.pages = pages
        self.outcomes = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        kinds = [{}] * keeping + [{"Connection": "close"}] * closing + [H2C_FIELDS] * upgrading
        self._threads = [threading.Thread(target=self._client, args=(fields,), daemon=True)
                         for fields in kinds]

    def start(self):
        for thread in self._threads:
            thread.start()

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            if thread.ident is not None:
                thread.join()

    def completed(self):
        with self._lock:
            return len(self.outcomes)

    def _client(self, fields):
        keep = fields.get("Connection") != "close"
        connection = None
        paths = itertools.cycle(self.pages)
        for _ in range(MAX_REQUESTS):
            if self._stop.is_set():
                break
            path = next(paths)
            sent = time.monotonic()
            error = None
            try:
                if connection is None:
                    connection = http.client.HTTPConnection(self.address, self.port,
                                                            timeout=REQUEST_TIMEOUT)
                connection.request("GET", path, headers=fields)
                response = connection.getresponse()
                body = response.read()
                if response.status != 200 or body != self.pages[path]:
                    error = f"GET {path}: status {response.status}, body {body[:80]!r}"
            except (OSError, http.client.HTTPException) as failure:
                error = f"GET {path}: {failure!r}"
            if error or not keep:
                connection.close()
                connection = None
            with self._lock:
                self.outcomes.append(Outcome(sent, time.monotonic(), error))
            time.sleep(PAUSE)
        if connection is not None:
            connection.close()


def message(prefix, number):
    size = MESSAGE_SIZES[number % len(MESSAGE_SIZES)]
    head = f"{prefix}{number}:"
    return head + "x" * max(0, size - len(head))


class Session:
    """One WebSocket session. `prefix` starts each of its messages, so the instance that traced
    them is the one the balancer chose."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.begun = time.monotonic()
        self.echoes = []
        self.error = None
        self.ended = None


class WebSocketSessions:
    """Sessions in an event loop of their own thread: `lasting` long sessions opened at start,
    each sending a message and checking its echo until stopped; after arrival() is called, a new
    short session every `every` seconds, which echoes `short_messages` messages and closes."""

    def __init__(self, url, tag, lasting, every, short_messages):
        self.url = url
        self.tag = tag
        self.every = every
        self.short_messages = short_messages
        self.lasting = [Session(f"{tag}-lasting{n}-") for n in range(lasting)]
        self.arrivals = []
        self._ready = threading.Event()
        self._arriving = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=lambda: asyncio.run(self._main()), daemon=True)

    def start(self, timeout=10.0):
        """Returns once every lasting session is open and echoed its first message."""
        self._thread.start()
        if not self._ready.wait(timeout):
            raise RuntimeError("the lasting WebSocket sessions did not open")
        failed = [s for s in self.lasting if s.error or s.ended]
        if failed:
            raise RuntimeError(f"a lasting WebSocket session failed at once: {failed[0].error}")

    def arrive(self):
        self._arriving.set()

    def stop(self):
        self._stop.set()
        if self._thread.ident is not None:
            self._thread.join()

    def _connect(self):
        # The server answers no ping (it would echo it as text) and sends no close frame of its
        # own: pings off, and no long wait for a closing handshake.
        return websockets.connect(self.url, open_timeout=REQUEST_TIMEOUT, close_timeout=0.2,
                                  ping_interval=None, max_size=None)

    async def _echo(self, ws, session, number):
        text = message(session.prefix, number)
        await ws.send(text)
        echo = await asyncio.wait_for(ws.recv(), REQUEST_TIMEOUT)
        if echo != text:
            raise ValueError(f"echo of message {number} differs: {echo[:60]!r}")
        session.echoes.append(time.monotonic())

    async def _lasting(self, session, opened):
        try:
            async with self._connect() as ws:
                await self._echo(ws, session, 0)
                opened.set()
                for number in itertools.count(1):
                    if self._stop.is_set() or number >= MAX_REQUESTS:
                        break
                    await asyncio.sleep(PAUSE)
                    await self._echo(ws, session, number)
        except websockets.ConnectionClosed as closed:
            session.ended = (time.monotonic(), repr(closed))
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException, ValueError) as failure:
            session.error = repr(failure)
        opened.set()

    async def _arrival(self, session):
        try:
            async with self._connect() as ws:
                for number in range(self.short_messages):
                    await self._echo(ws, session, number)
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException, ValueError) as failure:
            session.error = repr(failure)

    async def _main(self):
        opened = [asyncio.Event() for _ in self.lasting]
        tasks = [asyncio.create_task(self._lasting(s, e)) for s, e in zip(self.lasting, opened)]
        for event in opened:
            await event.wait()
        self._ready.set()
        for number in itertools.count():
            if self._stop.is_set() or number >= MAX_REQUESTS:
                break
            await asyncio.sleep(self.every)
            if self._arriving.is_set():
                session = Session(f"{self.tag}-arrival{number}-")
                self.arrivals.append(session)
                tasks.append(asyncio.create_task(self._arrival(session)))
        await asyncio.gather(*tasks)
