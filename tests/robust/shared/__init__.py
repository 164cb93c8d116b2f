"""What the fault harness's mixes share: the server, clients, probes, load, kernel counters, the report."""
