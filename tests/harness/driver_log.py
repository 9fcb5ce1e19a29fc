"""The one parser of the drivers' logs, which both hosts write through the adapter model."""

OPEN_VERDICTS = ("accepted", "refused")  # the last word of an open line, as the model writes it


def parse_driver_log(lines):
    """The opens and requests in a driver's log: ([(path, verdict)], [[six words]]). Lines of
    other kinds are passed over."""
    opens, requests = [], []
    for line in lines:
        kind, _, rest = line.rstrip("\r\n").partition(" ")
        if kind == "open":
            # The path may hold spaces; the six parameters and the verdict do not.
            fields = rest.rsplit(" ", 7)
            opens.append((fields[0], fields[-1]))
        elif kind == "request":
            requests.append([int(word, 16) for word in rest.split()])
    return opens, requests
