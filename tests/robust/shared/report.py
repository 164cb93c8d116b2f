"""The table of rows the harness prints, and the rows whose goal failed the run."""



class Report:
    def __init__(self):
        self.rows = []
        self.hard_failures = []

    def section(self, title):
        self.rows.append((title,))
        print("... " + title, flush=True)

    def row(self, name, count, figure, goal, hard=True):
        self.rows.append((name, str(count), figure, "-" if goal is None else ("yes" if goal else "NO")))
        if not hard:
            self.hard_failures.append(name)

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
