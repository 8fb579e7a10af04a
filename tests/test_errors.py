"""docs/errors.md's table of what each call does on each kind of failure,
checked cell by cell against real servers."""

import pathlib
import re
import signal
import threading

import pytest

import redis_servers as rs
from xalo_sdk.redis import store_client
from xalo_sdk.redis.store_client import StoreClient

DOC = pathlib.Path(__file__).resolve().parent.parent / "docs" / "errors.md"
BIG = "x" * 2000  # over the limit the size column sets
WAIT = 1.2  # a call still running after this long blocks


def table():
    """{column: {call: cell}} of the doc's first table."""
    rows = [line.strip("|").split("|") for line in DOC.read_text(encoding="utf-8").splitlines()
            if line.startswith("| ")]
    header, body = [c.strip() for c in rows[0]], rows[1:]
    body = [[c.strip() for c in row] for row in body if len(row) == len(header)]
    body = body[:next((i for i, row in enumerate(body) if row[0] == "client"), len(body))]
    return {col: {row[0]: row[i] for row in body} for i, col in enumerate(header) if i}


def flushed(b):
    b.flush(1.5)  # the background write's outcome is in the log once it is done


CALLS = {
    "`write_frame_packet`, background": lambda b, d: (b.write_frame_packet({"a": BIG}, "mod_k"), flushed(b))[0],
    "`flush(timeout)`": lambda b, d: b.flush(1.5),
    "`write_frame_packet`, direct": lambda b, d: d.write_frame_packet({"a": BIG}, "mod_k"),
    "`write_data`": lambda b, d: d.write_data("mod_k", BIG),
    "`read_data`": lambda b, d: d.read_data("mod_k"),
    "`read_frame_packet`": lambda b, d: d.read_frame_packet("mod_k"),
    "`delete_data`": lambda b, d: d.delete_data("mod_x"),
    "`delete_many`": lambda b, d: d.delete_many(["mod_x"]),
    "`scan_keys`": lambda b, d: d.scan_keys("mod_*"),
}

KINDS = {
    "credentials": "refused credentials",
    "lost": "connection lost",
    "timeout": "timeout (`socket_timeout` given)",
    "frozen": "frozen server (no timeout, the default)",
    "no-master": "no master (Sentinel)",
    "size": "over the size limit",
}


def outcome(call, b, d, logs):
    """What a call did, in the table's words."""
    del logs[:]
    done = []

    def run():
        try:
            done.append(f"returns `{call(b, d)!r}`")
        except Exception as e:  # noqa: BLE001 - the exception is the outcome
            done.append(f"raises `{type(e).__name__}`")

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(WAIT + (1.5 if call in (CALLS["`write_frame_packet`, background"], CALLS["`flush(timeout)`"]) else 0))
    if not done:
        return "blocks"
    said = {"error": "; logs an error", "warning": "; logs a warning"}
    return done[0] + "".join(said[level] for level in sorted(set(logs)))


@pytest.mark.parametrize("kind", list(KINDS))
def test_error_table(kind, own_redis, tmp_path, monkeypatch):
    expected = table()[KINDS[kind]]
    assert set(expected) == set(CALLS)
    logs = []

    class Log:
        def error(self, msg):
            logs.append("error")

        def warning(self, msg):
            logs.append("warning")

    monkeypatch.setattr(store_client, "logger", Log())
    url, options, servers = f"redis://127.0.0.1:{own_redis.port}", {}, []
    if kind == "credentials":
        servers.append(rs.acl_server(str(tmp_path)))
        url = f"redis://{rs.MODULE[0]}:wrong@127.0.0.1:{servers[0].port}"
    elif kind == "no-master":
        url = f"redis+sentinel://127.0.0.1:{rs.free_port()}/xalo"
    elif kind == "timeout":
        options["socket_timeout"] = 0.4
    elif kind == "size":
        monkeypatch.setenv("XALO_MAX_PAYLOAD_BYTES", "1000")
    b, d = StoreClient.from_url(url, **options), StoreClient.from_url(url, thread=False, **options)
    try:
        if kind in ("lost", "timeout", "frozen", "size"):  # both clients hold a connection first
            b.write_frame_packet({"a": 1}, "mod_k")
            assert b.flush(5) and d.write_data("mod_k", BIG)
        if kind == "lost":
            own_redis.stop()
        elif kind in ("timeout", "frozen"):
            own_redis.proc.send_signal(signal.SIGSTOP)
        seen = {name: outcome(call, b, d, logs) for name, call in CALLS.items() if expected[name] != "–"}
        assert seen == {name: cell for name, cell in expected.items() if cell != "–"}
    finally:
        if own_redis.proc is not None:
            own_redis.proc.send_signal(signal.SIGCONT)
        b.close()
        d.close()
        for server in servers:
            server.stop()
