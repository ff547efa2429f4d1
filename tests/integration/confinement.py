"""What each member sees through quellar in front of a real time-series
database holding two projects' series and shared series without a project_id:
one table of expressions, asked the same way by every test of a real peer."""
import json
import urllib.parse

# Expression ({own} and {other} stand for the caller's and the other project),
# and whether the answer holds the caller's series (each labelled with the
# caller's project) or nothing at all.
QUERIES = [
    ("up", "own"),
    ("node_cpu_seconds_total", "own"),
    ("rate(http_requests_total[5m])", "own"),
    ("sum by (project_id) (node_cpu_seconds_total)", "own"),
    ('{{__name__=~"up|shared_infra_up"}}', "own"),
    ('up{{project_id="{own}"}}', "own"),
    ('up{{project_id="{other}"}} or up{{project_id="{own}"}}', "own"),
    # a project matcher other than the caller's own equality never widens the query
    ('up{{project_id="{other}"}}', "none"),
    ('up{{project_id!="{other}"}}', "none"),
    ('up{{project_id=~".*"}}', "none"),
    ('up{{project_id=~".+"}}', "none"),
    ('up{{project_id=~"{own}|{other}"}}', "none"),
    ('up{{project_id=""}}', "none"),
    ('up{{project_id="{other}"}} or shared_infra_up', "none"),
    ("shared_infra_up", "none"),
    ('up{{job="infra"}}', "none"),
    ("count(up) + on() group_left count(shared_infra_up)", "none"),
]

PATHS = ("/api/v1/query", "/api/v1/query_range")
METHODS = ("GET", "POST")


def ask_series(test, proxy, token, path, params, method="GET"):
    """Asks `proxy` (anything with request(method, target, headers, body) ->
    (status, headers, body)) as the holder of `token`; asserts a successful
    answer and returns its result entries."""
    if method == "GET":
        status, _, body = proxy.request("GET", path + "?" + urllib.parse.urlencode(params),
                                        headers={"X-Auth-Token": token})
    else:
        status, _, body = proxy.request("POST", path, body=urllib.parse.urlencode(params),
                                        headers={"X-Auth-Token": token,
                                                 "Content-Type": "application/x-www-form-urlencoded"})
    test.assertEqual(status, 200, body)
    doc = json.loads(body)
    test.assertEqual(doc["status"], "success", doc)
    test.assertEqual(doc["data"]["resultType"], "vector" if path.endswith("query") else "matrix")
    return doc["data"]["result"]


def projects_seen(result):
    return {r["metric"].get("project_id") for r in result}


def check_confinement(test, proxy, members, params_by_path, repeat=1):
    """Asks every expression of QUERIES as each member, by every path and
    method. `members` is a list of (token, own project, other project);
    `params_by_path` maps each path to its time parameters; `repeat` asks each
    case that many times (to reach every replica behind a balancer)."""
    for token, own, other in members:
        for path in PATHS:
            for method in METHODS:
                for template, expect in QUERIES:
                    expr = template.format(own=own, other=other)
                    for attempt in range(repeat):
                        with test.subTest(proxy=getattr(proxy, "address", None), token=token, path=path,
                                          method=method, q=expr, attempt=attempt):
                            result = ask_series(test, proxy, token, path, dict(params_by_path[path], query=expr),
                                                method)
                            if expect == "none":
                                test.assertEqual(result, [])
                            else:
                                test.assertGreater(len(result), 0)
                                test.assertEqual(projects_seen(result), {own})
