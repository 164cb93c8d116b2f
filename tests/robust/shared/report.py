"""The table of rows the harness prints, and the rows that failed the run."""


class Report:
    """Rows of a check, its count, its figure and whether its goal was met. A goal is behaviour
    unless marked `bench`: a behaviour goal not met fails the run, as does a hard check (`hard`
    false). A bench goal is a timing figure, which a machine with busy cores may miss, or the
    kernel's TCP memory pressure, which is the whole machine's: it is reported, never failing the run."""

    def __init__(self):
        self.rows = []
        self.failed = []
        self.title = ""

    def section(self, title):
        self.rows.append((title,))
        self.title = title
        print("... " + title, flush=True)

    def row(self, name, count, figure, goal, hard=True, bench=False):
        met = "-" if goal is None else ("yes" if goal else "NO")
        self.rows.append((name, str(count), figure, met + (" (bench)" if bench and goal is not None else "")))
        if not hard or (goal is not None and not goal and not bench):
            self.failed.append("%s: %s" % (self.title, name.strip()))

    def print(self):
        width = max([len(r[0]) for r in self.rows if len(r) > 1] + [5])
        print()
        print("%-*s  %8s  %-66s  %s" % (width, "check", "count", "figure", "goal met"))
        print("-" * (width + 90))
        for r in self.rows:
            if len(r) == 1:
                print(r[0])
            else:
                print("%-*s  %8s  %-66s  %s" % (width, r[0], r[1], r[2], r[3]))
        print("(bench): a benchmark figure, reported; it never fails the run")
