"""The peers of quellar that the tests and benchmarks stand up on loopback,
and the raw callers they drive it with, in one place.

In the calling process:
  stand_in                 a recording HTTP stand-in; an echoing Prometheus
  session_backend          session backends: one answering from a table, one
                           holding and counting validations
  doubling_session_backend a session backend that sends every reply twice
  hostile_backend          a Prometheus misbehaving in one chosen way per request
  raw_requests             reading requests off a raw connection, for the stand-ins above
  answer_backend           a Prometheus with answers of chosen sizes, endless ones
                           included (also a program, for benchmarks)
  gated_prometheus         a Prometheus running a bounded number of queries at once
  real                     real Prometheus and Keystone of a test's own (scripts/peers)
  callers                  callers on raw sockets
  process                  what is read of a process (/proc), descriptor limits
Programs of their own:
  token_session_backend.py the benchmarks' session backend, counting validations in a file
  idle_clients.py          holds N kept-alive connections open
  httpclient_stand_in.py   the HTTP client tests' two-origin peer
Data: data/ holds real Prometheus answers used as fixed bodies.

Import it with tests/ on sys.path (the integration tests' CMake sets PYTHONPATH).
"""
