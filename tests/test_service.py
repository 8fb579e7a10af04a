"""docs/service.md as a site uses it: the environment file, the unit, the
module's stop on SIGTERM and the ACL users of every role."""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest
import redis

import redis_servers as rs
from xalo_sdk.redis.frame_packet import FramePacket
from xalo_sdk.redis.store_client import StoreClient

DOC = pathlib.Path(__file__).resolve().parent.parent / "docs" / "service.md"


def block(lang):
    return re.search(rf"```{lang}\n(.*?)```", DOC.read_text(encoding="utf-8"), re.S).group(1)


def test_environment_file_keeps_the_url_whole_for_a_shell(tmp_path):
    env = tmp_path / "det-1.env"
    env.write_text(block("sh"), encoding="utf-8")
    quoted = re.search(r"^REDIS_URL='([^']*)'$", env.read_text(), re.M).group(1)
    assert quoted.count("&") == 3
    out = subprocess.run(["sh", "-c", f'set -a; . "{env}"; set +a; printf %s "$REDIS_URL"'],
                         capture_output=True, text=True, timeout=30)
    assert out.stdout == quoted and out.stderr == ""


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="no systemd-analyze here")
def test_unit_passes_systemd_analyze_verify(tmp_path):
    module = tmp_path / "module.py"
    module.write_text("")
    unit = block("ini").replace("/opt/xalo/venv/bin/python", os.path.realpath(sys.executable))
    unit = unit.replace("/opt/xalo/det-1/module.py", str(module))
    path = tmp_path / "xalo-det-1.service"
    path.write_text(unit)
    out = subprocess.run(["systemd-analyze", "verify", str(path)], capture_output=True, text=True, timeout=60)
    if "Failed to initialize manager" in out.stderr:  # a root without systemd's own files (a chroot)
        pytest.skip("systemd-analyze cannot run here")
    # verify answers 0 for unknown keys and bad values too, and says so.
    assert out.returncode == 0 and out.stdout + out.stderr == ""
    assert re.search(r"^TimeoutStopSec=10$", unit, re.M) and "flush(timeout=5)" in block("python")


def test_module_flushes_on_sigterm(redis_server, redis_conn):
    env = dict(os.environ, REDIS_URL=f"redis://127.0.0.1:{redis_server.port}/0")
    env.pop("REDIS_HOST", None)
    proc = subprocess.Popen([sys.executable, "-c", block("python")], env=env, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while redis_conn.get("redis_det-1_0") is None and time.monotonic() < deadline:
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    stats = eval(re.search(r"INFO root stopped \(all stored\): (\{.*\})", err).group(1))
    assert stats["dropped"] == stats["failed"] == 0 and stats["queued"] == stats["stored"] + stats["displaced"]


def test_acl_users_of_every_role(tmp_path, caplog):
    lines = block("text").strip().splitlines()
    if rs.server_version() < (6, 2):  # no channel rules before 6.2, as the page says
        lines = [re.sub(r" (&\S+|allchannels)", "", line) for line in lines]
    server = rs.Server(str(tmp_path), lines).start()  # the server refuses a line it cannot parse
    try:
        url = f"redis://{{}}:{{}}@127.0.0.1:{server.port}/0"
        passwords = {line.split()[1]: line.split(">")[1].split()[0] for line in lines if ">" in line}
        det = StoreClient.from_url(url.format("det-1", passwords["det-1"]))
        rec = StoreClient.from_url(url.format("rec-1", passwords["rec-1"]), thread=False)
        listener = redis.Redis.from_url(url.format("rec-1", passwords["rec-1"])).pubsub()
        listener.subscribe("redis_det-1_0_notify")
        assert listener.get_message(timeout=5)["type"] == "subscribe"
        listener.ping()

        packet = FramePacket(0, {"id": "det-1", "type": "detector"}).create_frame_packet(result=[1])
        assert det.write_frame_packet(packet, "redis_det-1_0", 60) and det.flush(5)
        assert det.stats()["stored"] == 1 and det.write_data("status_det-1", "ok")
        assert det.read_frame_packet("redis_cam-1_0") is None and det.scan_keys("redis_det-1_*") == ["redis_det-1_0"]
        with pytest.raises(redis.exceptions.NoPermissionError):
            det.write_data("redis_rec-1_0", "forged")
        messages = [listener.get_message(timeout=1) for _ in range(3)]
        assert {"type": "message", "pattern": None, "channel": b"redis_det-1_0_notify", "data": b"1"} in messages
        assert rec.read_frame_packet("redis_det-1_0")["result"] == [1]
        with pytest.raises(redis.exceptions.NoPermissionError):
            rec.write_data("redis_det-1_0", "forged")
        listener.close()
        det.close()
        rec.close()

        peek = subprocess.run([sys.executable, "-m", "xalo_sdk.peek", "redis_det-1_0", "--no-frame",
                               "--url", url.format("peek", passwords["peek"])],
                              capture_output=True, text=True, timeout=60)
        assert peek.returncode == 0 and "expires in" in peek.stdout, peek.stderr
        assert [r.getMessage() for r in caplog.records if r.name == "REDIS"] == []  # no refused publish
    finally:
        server.stop()
