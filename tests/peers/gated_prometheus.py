"""A Prometheus stand-in that runs a bounded number of queries at once, in
arrival order, as the real one does (its --query.max-concurrency)."""
import re
import threading
import time
import urllib.parse

from peers.stand_in import StandIn

QUERIES_AT_ONCE = 20  # Prometheus's --query.max-concurrency default


class FifoGate:
    """At most `slots` holders at once, served in arrival order, as Prometheus's query gate."""

    def __init__(self, slots):
        self.slots = slots
        self.cond = threading.Condition()
        self.next_ticket = 0
        self.serving = 0  # tickets below this may enter
        self.inside = 0
        self.inside_by = {}
        self.peak_by = {}

    def __enter__(self):
        return self

    def run(self, who, seconds):
        with self.cond:
            ticket = self.next_ticket
            self.next_ticket += 1
            self.cond.wait_for(lambda: ticket == self.serving and self.inside < self.slots)
            self.serving += 1
            self.inside += 1
            self.inside_by[who] = self.inside_by.get(who, 0) + 1
            self.peak_by[who] = max(self.peak_by.get(who, 0), self.inside_by[who])
            self.cond.notify_all()
        time.sleep(seconds)
        with self.cond:
            self.inside -= 1
            self.inside_by[who] -= 1
            self.cond.notify_all()

    def inside_of(self, who):
        with self.cond:
            return self.inside_by.get(who, 0)


def gated_prometheus(gate, seconds_of):
    """A Prometheus whose queries pass `gate`, each taking `seconds_of(project)`."""

    def respond(rec):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(rec.path).query).get("query", [""])[0]
        found = re.search(r'project_id="([^"]*)"', query)
        project = found.group(1) if found else ""
        gate.run(project, seconds_of(project))
        return 200, [("Content-Type", "application/json")], '{"status":"success","data":{}}'

    prom = StandIn(respond)
    # Room for every connection a burst opens at once: a full backlog would
    # drop connections, and their retries cost a second each.
    prom.server.socket.listen(1024)
    return prom
