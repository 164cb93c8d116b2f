"""The kernel's socket memory: thousands of clients that ask for far more than they read arrive
beside the probes, with the kernel's usual socket buffers (send buffers autotuned up to 4 MiB),
so that what the server pushes into sockets that do not drain is what is measured. The kernel's
TCP memory is the machine's (tcp_mem has no namespace of its own): past tcp_mem's middle value
every TCP socket of the machine is in memory pressure, segments are dropped, and a fresh client
waits out a retransmission."""

import os

from shared.load import LOAD_KINDS, NEVER_READ_RCVBUF, run_load

ARRIVAL_FILE = "arrival.bin"
ARRIVAL_FILE_SIZE = 50 * 1000 * 1000
ARRIVAL_GETS = b"GET /%s HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n" % ARRIVAL_FILE.encode() * 4


LOAD_KINDS.update({
    "files": dict(title="four pipelined GETs of a 50 MB file, 4 KiB window, never read", upgrade=False,
                  rcvbuf=NEVER_READ_RCVBUF, reads=False, sends=[ARRIVAL_GETS]),
    "slow files": dict(title="four pipelined GETs of a 50 MB file, 4 KiB window, read slowly",
                       upgrade=False, rcvbuf=NEVER_READ_RCVBUF, reads="slowly", sends=[ARRIVAL_GETS]),
})


def scenario_arrival(binary, workdir, args, report):
    if os.environ.get("ORVANE_ROBUST_NETNS") != "1":
        report.section("Clients that do not drain their sockets: skipped, it needs a network namespace of "
                       "its own (run.sh as root)")
        return
    # Sparse: on tmpfs its holes are the zero page, and the server sends it from there.
    with open(os.path.join(workdir, "www", ARRIVAL_FILE), "wb") as f:
        f.truncate(ARRIVAL_FILE_SIZE)
    count = args.arrival_connections
    run_load(binary, workdir, args, report, "%d connections arriving: four pipelined GETs of a 50 MB file, "
             "4 KiB window, half never read, half slowly" % count, ["files", "slow files"] * (count // 2))
    run_load(binary, workdir, args, report, "%d connections: %s, kernel's own buffers" % (
        args.arrival_ws, LOAD_KINDS["ws"]["title"]), ["ws"] * args.arrival_ws)
