"""StoreClient connected by URL to servers run as a production site runs them:
TLS, ACL users, a Unix socket, Sentinel with failover, Cluster."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from urllib.parse import quote

import pytest
import redis
import redis.sentinel

import redis_servers as rs
from xalo_sdk import peek
from xalo_sdk.redis import store_client
from xalo_sdk.redis.store_client import StoreClient
from test_store_client import Recorder, wait_for

SECRET = rs.MODULE[1]
PW = quote(SECRET, safe="")


@pytest.fixture(scope="module")
def workdir():
    d = tempfile.mkdtemp(prefix="xalo-modes-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def _started(make, workdir):
    try:
        made = make(workdir)
    except RuntimeError as e:
        pytest.fail(str(e))
    yield made
    for server in (made.servers() if hasattr(made, "servers") else [made[0] if isinstance(made, tuple) else made]):
        server.stop()


@pytest.fixture(scope="module")
def tls(workdir):
    yield from _started(rs.tls_server, workdir)


@pytest.fixture(scope="module")
def acl(workdir):
    yield from _started(rs.acl_server, workdir)


@pytest.fixture(scope="module")
def sentinel_set(workdir):
    yield from _started(rs.SentinelSet, workdir)


@pytest.fixture(scope="module")
def cluster(workdir):
    if os.environ.get("XALO_SKIP_CLUSTER"):
        pytest.skip(os.environ["XALO_SKIP_CLUSTER"])
    yield from _started(rs.Cluster, workdir)


@pytest.fixture
def rec(monkeypatch):
    r = Recorder()
    monkeypatch.setattr(store_client, "logger", r)
    return r


def mode(name, request):
    """(url, options, admin client, a plain client to subscribe with) of a mode."""
    if name == "tls":
        server, certs = request.getfixturevalue("tls")
        # Part of the TLS settings in the query, part as options.
        url = f"rediss://127.0.0.1:{server.port}/0?ssl_ca_certs={quote(certs.path('ca.crt'))}&ssl_cert_reqs=required"
        opts = certs.client_options()
        del opts["ssl_ca_certs"], opts["ssl_cert_reqs"]
        conn = redis.StrictRedis(port=server.port, ssl=True, **certs.client_options())
        return url, opts, conn, conn
    if name in ("acl", "unix"):
        server = request.getfixturevalue("acl")
        url = (f"redis://{rs.MODULE[0]}:{PW}@127.0.0.1:{server.port}/1" if name == "acl"
               else f"unix://{rs.MODULE[0]}:{PW}@{server.socket}?db=1")
        conn = rs.admin(server, db=1)
        return url, {}, conn, conn
    if name == "sentinel":
        s = request.getfixturevalue("sentinel_set")
        # After the failover test the Sentinel may still flag its new master
        # for a moment: wait until a client of the URL finds it.
        probe = redis.sentinel.Sentinel([("127.0.0.1", s.sentinel.port)]).master_for(s.SERVICE)

        def found():
            try:
                return probe.ping()
            except redis.RedisError:
                return False

        assert wait_for(found, timeout=10), rs_log(s)
        conn = redis.StrictRedis(port=s.sentinel_master())
        return s.url(), {}, conn, conn
    c = request.getfixturevalue("cluster")
    return c.url(), {}, redis.cluster.RedisCluster(host="127.0.0.1", port=c.nodes[0].port), redis.StrictRedis(port=c.nodes[2].port)


MODES = ["tls", "acl", "unix", "sentinel", "cluster"]


@pytest.mark.parametrize("name", MODES)
def test_every_operation_in_every_mode(name, request):
    url, opts, conn, plain = mode(name, request)
    keys = [f"mod_{i}" for i in range(6)]  # spread over the cluster's slots
    conn.delete(*keys)
    pubsub = plain.pubsub(ignore_subscribe_messages=True)
    pubsub.subscribe("mod_0_notify")
    wait_for(lambda: pubsub.get_message(timeout=0.1) is None and pubsub.subscribed)
    c = StoreClient.from_url(url, workers=3, **opts)
    try:
        assert SECRET not in repr(c._redis_client) + repr(getattr(c._redis_client, "connection_pool", ""))
        if name != "cluster":
            pool = c._redis_client.connection_pool
            assert pool.max_connections == 15 and not pool.connection_kwargs.get("decode_responses")
        assert c.write_frame_packet({"a": [1, 2]}, "mod_0", 30) is True
        assert wait_for(lambda: conn.get("mod_0") == b'{"a":[1,2]}')
        assert 0 < conn.ttl("mod_0") <= 30
        assert wait_for(lambda: pubsub.get_message(timeout=0.1) == {
            "type": "message", "pattern": None, "channel": b"mod_0_notify", "data": b"1"})
        for k in keys[1:]:
            assert c.write_data(k, {"k": k}) is True
        assert c.read_data("mod_1") == b'{"k":"mod_1"}' and c.read_frame_packet("mod_2") == {"k": "mod_2"}
        assert c.read_data("mod_missing") is None
        assert sorted(c.scan_keys("mod_*")) == keys
        assert c.delete_many(keys[1:] + ["mod_missing"]) == 5
        assert c.scan_keys("mod_*") == ["mod_0"]
    finally:
        c.close()
        pubsub.close()


def test_acl_user_is_held_to_its_key_pattern(acl, rec):
    c = StoreClient.from_url(f"redis://{rs.MODULE[0]}:{PW}@127.0.0.1:{acl.port}", thread=False)
    assert c.write_frame_packet({"a": 1}, "mod_x") is True
    with pytest.raises(redis.exceptions.NoPermissionError):
        c.write_data("other_x", "v")
    assert c.write_frame_packet({"a": 1}, "other_x") is False
    assert rec.records[-1][0] == "error" and rec.records[-1][1].startswith("Failed to write data to redis`other_x` - ")


@pytest.mark.parametrize("cause", ["password", "certificate"])
def test_wrong_credentials_fail_loudly_and_the_writer_recovers(cause, tls, acl, rec, tmp_path):
    if cause == "password":
        user = "late-user"
        conn = rs.admin(acl)
        conn.acl_setuser(user, enabled=True, passwords=["+right"], keys=["mod_*"], commands=["+@all"], reset=True)
        url, opts = f"redis://{user}:wrong@127.0.0.1:{acl.port}", {}
        error = redis.exceptions.AuthenticationError

        def mend():
            conn.acl_setuser(user, enabled=True, passwords=["+wrong"])
    else:
        server, certs = tls
        conn = redis.StrictRedis(port=server.port, ssl=True, **certs.client_options())
        ca = tmp_path / "ca.crt"
        shutil.copy(certs.path("other-ca.crt"), ca)
        url, opts = f"rediss://127.0.0.1:{server.port}", dict(certs.client_options(), ssl_ca_certs=str(ca))
        error = redis.exceptions.ConnectionError

        def mend():
            shutil.copy(certs.path("ca.crt"), ca)
    conn.delete("mod_late")
    c = StoreClient.from_url(url, **opts)
    try:
        with pytest.raises(error):
            c.write_data("mod_late", "v")
        c.write_frame_packet({"n": 1}, "mod_late")
        assert wait_for(lambda: any("`mod_late`" in m for _, m in rec.records))
        assert conn.get("mod_late") is None
        mend()

        def stored():
            c.write_frame_packet({"n": 2}, "mod_late")
            return conn.get("mod_late") == b'{"n":2}'

        assert wait_for(stored, timeout=10), rec.records[-3:]
        assert all(SECRET not in m and "wrong" not in m for _, m in rec.records)
    finally:
        c.close()
        conn.close()


def test_sentinel_failover_is_followed_by_the_writer(sentinel_set, rec):
    s = sentinel_set
    old = s.sentinel_master()
    new = s.replica if old == s.master.port else s.master
    c = StoreClient.from_url(s.url())
    try:
        assert c.write_frame_packet({"n": 0}, "fo") is True
        assert wait_for(lambda: redis.StrictRedis(port=old).get("fo") == b'{"n":0}')
        (s.master if old == s.master.port else s.replica).kill()
        promoted = redis.StrictRedis(port=new.port)
        n = 0

        def landed():
            nonlocal n
            n += 1
            assert c.write_frame_packet({"n": n}, "fo") is True  # never raises
            time.sleep(0.05)
            return promoted.get("fo") not in (None, b'{"n":0}')

        assert wait_for(landed, timeout=30), rs_log(s)
        assert c._worker.is_alive() and s.sentinel_master() == new.port
    finally:
        c.close()


def rs_log(s):
    return s.sentinel.output()


def test_redis_url_is_the_default_connection(acl, redis_server, redis_conn):
    code = """
        import os, sys
        from xalo_sdk.redis.store_client import StoreClient
        os.environ["REDIS_URL"] = "redis://nowhere:1"  # read at import only
        c = StoreClient(thread=False)
        c.write_data("mod_env", "by-url")
        explicit = StoreClient(thread=False, port=int(sys.argv[1]))
        explicit.write_data("mod_env", "explicit")
        print(repr(c), repr(c._redis_client), repr(c._redis_client.connection_pool))
    """
    url = f"redis://{rs.MODULE[0]}:{PW}@127.0.0.1:{acl.port}/2"
    env = dict(os.environ, REDIS_URL=url, REDIS_HOST="127.0.0.1")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), str(redis_server.port)],
                         env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert rs.admin(acl, db=2).get("mod_env") == b"by-url" and redis_conn.get("mod_env") == b"explicit"
    assert SECRET not in out.stdout and PW not in out.stdout


@pytest.mark.parametrize("url, why", [
    (f"redis://u:{SECRET}@127.0.0.1:6379", "percent-encoded"),  # unescaped / and @
    (f"http://u:{PW}@h", "scheme"),
    (f"redis://u:{PW}@h:99999", "port"),
    (f"redis://u:{PW}@h/x", "database"),
    (f"redis://u:{PW}@h?socket_timeout=soon", "socket_timeout"),
    (f"redis+sentinel://u:{PW}@h:1", "service_name"),
    (f"redis+cluster://u:{PW}@h:1/3", "database 0"),
    (f"redis://h?password={PW}&decode_responses=1", "decode_responses"),
    (f"redis://u:{PW}@h?max_connections=3", "max_connections"),
])
def test_bad_urls_are_refused_without_the_password(url, why):
    with pytest.raises(ValueError) as e:
        StoreClient.from_url(url)
    text = "".join(__import__("traceback").format_exception(e.type, e.value, e.tb))
    assert why in str(e.value) and SECRET not in text and PW not in text


def test_from_url_runs_a_subclass_init(acl):
    class Tagged(StoreClient):
        def __init__(self, *args, **kwargs):
            self.tag = "mine"
            super().__init__(*args, **kwargs)

    class Stray(StoreClient):
        def __init__(self, *args, **kwargs):
            pass

    c = Tagged.from_url(f"redis://{rs.MODULE[0]}:{PW}@127.0.0.1:{acl.port}/3", thread=False)
    assert type(c) is Tagged and c.tag == "mine" and c.write_data("mod_sub", "v")
    assert rs.admin(acl, db=3).get("mod_sub") == b"v"
    with pytest.raises(TypeError, match="did not call StoreClient.__init__"):
        Stray.from_url("redis://127.0.0.1:1")
    # Nothing is left pending for the next constructor on this thread.
    assert StoreClient(thread=False, port=1)._redis_client.connection_pool.connection_kwargs["port"] == 1


def test_socket_timeout_is_opt_in(own_redis):
    assert StoreClient(thread=False).__dict__["_redis_client"].connection_pool.connection_kwargs.get(
        "socket_timeout") is None
    c = StoreClient.from_url(f"redis://127.0.0.1:{own_redis.port}", thread=False, socket_timeout=0.3)
    assert c.write_data("k", "v")
    own_redis.proc.send_signal(__import__("signal").SIGSTOP)  # a hung server
    try:
        with pytest.raises(redis.exceptions.TimeoutError):
            c.read_data("k")
    finally:
        own_redis.proc.send_signal(__import__("signal").SIGCONT)


@pytest.mark.parametrize("limit, size, refused", [
    ("100", 100, False), ("100", 101, True), (None, 1000, False), ("junk", 1000, False), ("0", 1000, False),
    (str(2**64 - 1), 1000, False),
    *((None, 2**18 + d, False) for d in (-1, 0, 1))])  # about the one-round-trip size
def test_oversized_values_are_refused_before_they_are_fetched(redis_server, redis_conn, rec, monkeypatch,
                                                              limit, size, refused):
    if limit is None:
        monkeypatch.delenv("XALO_MAX_PAYLOAD_BYTES", raising=False)
    else:
        monkeypatch.setenv("XALO_MAX_PAYLOAD_BYTES", limit)
    redis_conn.set("big", b'"' + b"x" * (size - 2) + b'"')
    c = StoreClient(thread=False, port=redis_server.port)
    got = c.read_data("big"), c.read_frame_packet("big")
    if refused:
        assert got == (None, None) and len(rec.records) == 2
        assert rec.records[0] == ("warning", "Refused redis value of big: 101 bytes, more than 100 "
                                             "(XALO_MAX_PAYLOAD_BYTES)")
    else:
        assert got[0] == redis_conn.get("big") and len(got[1]) == size - 2 and rec.records == []
    redis_conn.set("empty", b"")
    assert (c.read_data("empty"), c.read_data("missing")) == (b"", None)


def test_peek_connects_by_url(acl, capsys, monkeypatch):
    conn = rs.admin(acl, db=4)
    conn.set("mod_p", b'{"meta": {}, "result": [], "frame": null}')
    url = f"redis://{rs.ADMIN[0]}:{rs.ADMIN[1]}@127.0.0.1:{acl.port}/4"
    assert peek.main(["mod_p", "--url", url]) == 0
    monkeypatch.setenv("REDIS_URL", url)
    assert peek.main(["mod_p"]) == 0 and peek.main(["mod_nope"]) == 1
    out, err = capsys.readouterr()
    assert out.count("mod_p  (") == 2 and "no key 'mod_nope'" in err
    assert rs.ADMIN[1] not in out + err


@pytest.mark.parametrize("name", MODES)
def test_a_subscription_connects_as_its_client_does(name, request):
    url, opts, conn, _ = mode(name, request)
    c = StoreClient.from_url(url, thread=False, **opts)
    try:
        with c.subscribe(["mod_a", "mod_b"]) as sub:
            c.write_data("mod_b", "v")
            assert sub.get(5) == "mod_b" and sub.stats()["notifications"] == 1
    finally:
        c.close()


@pytest.mark.parametrize("name", ["tls", "sentinel", "absent"])
def test_a_url_client_connects_when_made(name, request, rec, workdir):
    if name == "absent":  # a server that its supervisor starts after the module
        server = rs.Server(workdir, [])
        url, opts = f"redis://127.0.0.1:{server.port}", {}
    else:
        url, opts, conn, _ = mode(name, request)
        opts = dict(opts, client_name=f"made-{name}")  # told apart from other tests' connections
    c = StoreClient.from_url(url, **opts)
    try:
        if name != "absent":
            assert [cl for cl in conn.client_list() if cl.get("name") == f"made-{name}"] and rec.records == []
            return
        assert len(rec.records) == 1 and rec.records[0][0] == "warning"
        assert rec.records[0][1].startswith("Redis not reachable when the client was made (ConnectionError")
        server.start()
        conn = redis.StrictRedis(port=server.port)

        def stored():
            c.write_frame_packet({"n": 1}, "mod_late")
            return conn.get("mod_late") == b'{"n":1}'

        assert wait_for(stored, timeout=10)
    finally:
        c.close()
        if name == "absent":
            server.stop()


@pytest.mark.parametrize("url", [
    "redis://det-1:Secret99x#Tail77q@127.0.0.1:1/0",
    "redis://det-1:Secret99x/Tail77q@127.0.0.1:1/0",
    "redis://det-1:Secret99x?Tail77q@127.0.0.1:1/0",
    "redis://det-1:Secret99x@Tail77q@127.0.0.1:1/0",
    "redis://127.0.0.1:1/0?password=Secret99x&Tail77q=1",
    "redis+sentinel://det-1:Secret99x#Tail77q@127.0.0.1:1/xalo",
])
def test_no_piece_of_a_password_in_any_text(url, capsys):
    texts = []
    try:
        StoreClient.from_url(url, thread=False).read_data("k")
    except Exception as e:  # noqa: BLE001 - whatever it is, its text is looked at
        while e is not None:
            texts.append(f"{e!r} {e}")
            e = e.__cause__ or e.__context__
    assert peek.main(["k", "--url", url]) == 1
    texts += capsys.readouterr()
    module = subprocess.run([sys.executable, "-c", "from xalo_sdk.redis.store_client import StoreClient\n"
                             "StoreClient(thread=False).read_data('k')"],
                            env=dict(os.environ, REDIS_URL=url), capture_output=True, text=True, timeout=60)
    texts.append(module.stderr)
    assert module.returncode == 1 and "Error" in module.stderr
    for text in texts:
        assert "Secret99x" not in text and "Tail77q" not in text, text


def test_sentinels_that_are_gone_are_told_in_one_short_line_and_cost_no_pool_slot(rec):
    # redis-py's MasterNotFoundError carries the repr of every Sentinel client it asked; before 8.2
    # its pool kept the slot of each connection that found no master, until "Too many connections".
    url = f"redis+sentinel://127.0.0.1:{rs.free_port()},127.0.0.1:{rs.free_port()}/xalo-master"
    client = StoreClient.from_url(url, thread=False)
    with client.subscribe("k", idle=0.05) as sub:
        assert sub.get(1.5) is None
        error = sub.stats()["last_error"]
    for _ in range(12):
        with pytest.raises(redis.sentinel.MasterNotFoundError):
            client.read_data("k")
    for text in [error, rec.records[0][1]]:
        assert "MasterNotFoundError" in text and "<redis" not in text and len(text) <= 400, text
