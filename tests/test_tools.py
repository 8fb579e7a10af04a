"""The demo pipeline and the peek tool, run against the session's redis-server."""

import os
import re
import socket
import subprocess
import sys

import cv2
import numpy as np
import pytest

from xalo_sdk import peek
from xalo_sdk.demo import pipeline
from xalo_sdk.redis.frame_packet import FramePacket
from xalo_sdk.redis.store_client import StoreClient


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def at_server(monkeypatch, redis_server):
    monkeypatch.setenv("REDIS_HOST", "127.0.0.1")
    monkeypatch.setenv("REDIS_PORT", str(redis_server.port))
    return redis_server


@pytest.mark.parametrize("road", ["jpg", "shm"])
def test_demo_short_run(at_server, tmp_path, road):
    png = tmp_path / "last.png"
    run = subprocess.run([sys.executable, "-m", "xalo_sdk.demo", "--duration", "3", "--size", "320x240",
                          "--output", str(png), "--road", road], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.returncode == 0, run.stderr
    assert "Traceback" not in run.stderr
    rows = dict(re.split(r"\s{2,}", line, maxsplit=1) for line in run.stdout.splitlines() if re.search(r"\S\s{2,}\S", line))
    produced, stored = int(rows["frames produced"]), int(rows["frames stored (notified)"])
    assert produced >= 30 and stored == produced - int(rows["displaced writes (never stored)"])
    if road == "jpg":
        assert rows["road"] == "JPEG in the payload (default)" and "roads side by side" not in rows
        assert re.fullmatch(r"[\d.]+ / [\d.]+ ms", rows["latency p50 / p99 (built -> filtered)"])
    else:  # both roads, one column each, measured in this run
        side = {name: re.split(r"\s{2,}", rows[name]) for name in (
            "roads side by side", "frames processed on the road", "throughput", "latency p50 / p99 (built -> filtered)")}
        assert side["roads side by side"] == ["shared memory", "JPEG in the payload (default)"]
        assert all(int(n) > 1 for n in side["frames processed on the road"])
        assert sum(map(int, side["frames processed on the road"])) == int(rows["frames processed"])
        assert all(re.fullmatch(r"[\d.]+ fps", v) for v in side["throughput"])
        assert all(re.fullmatch(r"[\d.]+ / [\d.]+ ms", v) for v in side["latency p50 / p99 (built -> filtered)"])
    # The leak probe's report: one line for its one pass, at the end.
    leak_lines = [line for line in run.stderr.splitlines() if line.startswith("leak probe: ")]
    assert len(leak_lines) == 1 and "leak.tm" not in run.stderr and "leak.gc" not in run.stderr
    assert " frames: traced " in leak_lines[0] and "gc found" in leak_lines[0]
    assert cv2.imread(str(png)).shape == (240, 320, 3)


@pytest.mark.parametrize("tool", [pipeline, peek])
def test_unreachable_redis_is_one_line(monkeypatch, capsys, tool):
    monkeypatch.setenv("REDIS_HOST", "127.0.0.1")
    monkeypatch.setenv("REDIS_PORT", str(free_port()))
    assert tool.main(["some_key"] if tool is peek else ["--duration", "1"]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "cannot reach Redis at 127.0.0.1:" in err



@pytest.mark.parametrize("value, message", [
    (None, "no key 'k'"),
    (b"\xff\xd8 not json", "holds 11 bytes that are not JSON"),
    (b"[1, 2]", "JSON that is not a payload (list)"),
    (b'{"meta": {}, "result": []}', "JSON that is not a payload (dict with keys meta, result)"),
])
def test_peek_refuses_what_is_no_payload(at_server, redis_conn, capsys, value, message):
    if value is not None:
        redis_conn.set("k", value)
    assert peek.main(["k"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("peek: ") and message in err and err.count("\n") == 1


def hostile(meta="", result="[]", frame="null"):
    """Payload JSON text; meta adds or replaces entries of a well-formed metadata block."""
    return ('{"meta": {"ts": 1.0, "source": {}, "module": {}, "frame_format": {}' + meta + '}, "result": '
            + result + ', "frame": ' + frame + "}")


DEEP = "[" * 1000 + "]" * 1000


@pytest.mark.parametrize("payload, message", [
    (hostile(', "source": "cam-1"'), "meta.source is str, not a mapping"),
    (hostile(', "frame_format": [".jpg", true]'), "meta.frame_format is list, not a mapping"),
    (hostile(', "frame_format": {"encoder": 12}', frame='"QUJD"'), "meta.frame_format.encoder is int, not a text"),
    (hostile(frame="true"), "frame is bool, not a text"),
    (hostile(', "source": {"update": 1}, "frame_format": {"to_dict": 2}'), None),
    (hostile(', "ts": 1e300'), None),
    (hostile(', "ts": 2147483700'), None),  # after 2038: beyond a 32-bit time_t
    (hostile(', "source": {"ts": -1e300}'), None),
    (hostile(', "extra": ' + '{"a":' * 900 + "1" + "}" * 900), None),
    (hostile(result="[" + DEEP + "]"), None),
    (hostile(result='[{"label": ' + DEEP + "}]"), None),
    (hostile(result=DEEP), None),
])
def test_peek_takes_any_payload_without_a_traceback(at_server, redis_conn, payload, message):
    redis_conn.set("k", payload)
    run = subprocess.run([sys.executable, "-m", "xalo_sdk.peek", "k", "--no-frame"], capture_output=True,
                         text=True, timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert "Traceback" not in run.stderr
    if message is None:
        assert run.returncode == 0 and run.stdout.startswith("k  ("), run.stderr
    else:
        assert run.returncode == 1 and run.stderr.startswith("peek: ") and message in run.stderr
        assert run.stderr.count("\n") == 1


def test_peek_prints_the_payload_and_saves_its_frame(at_server, redis_conn, capsys, tmp_path):
    image = np.full((30, 40, 3), 120, np.uint8)
    packet = FramePacket(0, {"id": "det-1", "type": "detector"}, {"id": "cam-1", "type": "camera"}, 0)
    payload = packet.create_frame_packet(result=[{"tlwh": [1, 2, 3, 4], "label": "person"}] * 2, frame=image,
                                         with_base64=True)
    with StoreClient(thread=False, port=at_server.port) as client:
        client.write_frame_packet(payload, "k", ttl=60)
    png = tmp_path / "f.png"
    assert peek.main(["k", "--output", str(png)]) == 0
    out = capsys.readouterr().out
    for text in ("├─ source", "│  ├─ source_key: cam-1_0", "encoder: .jpg", "result: 2 items",
                 "labels: person x2", "frame: 40x30x3 JPG Base64, saved to"):
        assert text in out
    assert cv2.imread(str(png)).shape == (30, 40, 3)


def test_help(capsys):
    for tool in (peek, pipeline):
        with pytest.raises(SystemExit) as stop:
            tool.main(["--help"])
        assert stop.value.code == 0
    assert "--watch" in capsys.readouterr().out


def test_peek_watch_prints_a_line_per_frame(at_server, capsys):
    import threading

    packet = FramePacket(0, {"id": "det-1"}, {"id": "cam-1"}, 0)
    done = threading.Event()

    def produce():
        with StoreClient(thread=False, port=at_server.port) as client:
            for i in range(50):
                packet.meta.source.frame_id = i
                client.write_frame_packet(packet.create_frame_packet(frame=np.zeros((4, 6, 3), np.uint8),
                                                                     with_base64=True), "w")
                if done.wait(0.1):
                    return

    writer = threading.Thread(target=produce)
    writer.start()
    try:
        assert peek.main(["w", "--watch", "--count", "2"]) == 0
    finally:
        done.set()
        writer.join()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("watching w_notify at 127.0.0.1:") and len(lines) == 3
    assert all(" from cam-1_0 " in line and "frame 6x4x3 JPG Base64" in line for line in lines[1:])


@pytest.mark.parametrize("size, objects", [((640, 480), 6), ((320, 240), 1), ((1280, 720), 9)])
def test_scene_keeps_an_object_in_the_exclude_region(size, objects):
    import copy

    from xalo_sdk.demo.scene import ANCHOR, REGIONS, Scene
    from xalo_sdk.roi.zone_filter import ZoneFilter

    class Det:
        def __init__(self, d):
            self.tlwh, self.info = d["tlwh"], d

    with_exclude = ZoneFilter(copy.deepcopy(REGIONS), frame_sz=size)
    includes_only = ZoneFilter([copy.deepcopy(r) for r in REGIONS if r["include"]], frame_sz=size)
    scene = Scene(*size, objects)
    for i in range(400):
        loiterer = Det(scene.step(i)[1][0])
        assert with_exclude.filter_in_roi([loiterer], anchor_pt=ANCHOR) == []
        assert includes_only.filter_in_roi([loiterer], anchor_pt=ANCHOR)[0].info["roi_id"] == ["lane-b"]


def test_labels_never_cover_each_other():
    from xalo_sdk.demo.scene import LabelLayout, _label

    # Wide enough for two columns of these labels in any OpenCV's font
    # metrics (4.x draws them some 190 pixels wide, 5.x some 150).
    img = np.zeros((240, 480, 3), np.uint8)
    layout = LabelLayout(480, 240)
    layout.reserve((0, 0, 480, 20))
    for i in range(14):  # all at one box: each takes the next free place
        _label(img, layout, f"#{i} person 0.9 > Lane A", (255, 255, 255), box=((10, 100), (50, 160)))
    boxes = layout.taken
    assert all(0 <= x0 < x1 <= 480 and 0 <= y0 < y1 <= 240 for x0, y0, x1, y1 in boxes)
    for i, a in enumerate(boxes):
        for b in boxes[:i]:
            assert a[2] <= b[0] or b[2] <= a[0] or a[3] <= b[1] or b[3] <= a[1], (a, b)


def test_leak_summary_is_one_line_per_pass(caplog):
    from xalo_sdk.debug.leak_probe import LeakProbeManager

    summary = pipeline.LeakSummary()
    probe = LeakProbeManager(limit=5, logger=summary, debug=True)
    try:
        with caplog.at_level("INFO"):
            for frames in (10, 20):
                kept = [bytearray(1000) for _ in range(3000)]  # noqa: F841 - growth to report
                probe.tracemalloc_check()
                summary.flush(frames)
    finally:
        probe.stop()
    lines = [r.getMessage() for r in caplog.records]
    assert [r.name for r in caplog.records] == ["leak probe"] * 2
    assert lines[1].startswith("after 20 frames: traced ") and " MiB since the first pass)" in lines[1]
    assert re.search(r"; grew most since start: test_tools\.py:\d+ \+\d+ KiB; gc found \d+ unreachable$", lines[1])


def stored(port, frame, **payload):
    packet = FramePacket(0, {"id": "det-1"}, {"id": "cam-1"}, 0)
    with StoreClient(thread=False, port=port) as client:
        client.write_frame_packet(packet.create_frame_packet(frame=frame, **payload), "k", ttl=60)


@pytest.mark.parametrize("payload, seen", [
    (dict(encoder="shm"), "frame: 6x4x5 SHM, not saved: a PNG holds 1, 3 or 4 channels, not 5"),
    (dict(with_base64=True, result=[{"label": "\x1b]0;owned\x07\x1b[2J"}]), "labels: \\x1b]0;owned\\x07\\x1b[2J x1"),
])
def test_peek_shows_any_frame_and_text_in_one_piece(at_server, capsys, tmp_path, payload, seen):
    frame = np.zeros((4, 6, 5 if payload.get("encoder") else 3), np.uint8)
    stored(at_server.port, frame, **payload)
    assert peek.main(["k", "--output", str(tmp_path / "f.png")]) == 0
    out = capsys.readouterr().out
    assert seen in out and "\x1b" not in out and "\x07" not in out


@pytest.mark.parametrize("commands, args, seen", [
    ("+get +strlen", [], "KiB, expiry not known: the user may not run TTL)"),
    ("+strlen", [], "peek: the user at redis://peek-u:***@127.0.0.1:"),  # may not read
    ("+get +getrange +strlen +ttl", ["--watch"], "peek: the user at redis://peek-u:***@127.0.0.1:"),
    # The README's ACL recipe for peek.
    ("+get +getrange +strlen +ttl +subscribe", [], "KiB, expires in 60 s"),
])
def test_peek_as_a_least_privilege_user(redis_server, redis_conn, capsys, commands, args, seen):
    redis_conn.acl_setuser("peek-u", enabled=True, passwords=["+pw"], keys=["k"], commands=commands.split(),
                           reset=True)
    try:
        stored(redis_server.port, np.zeros((4, 6, 3), np.uint8), with_base64=True)
        url = f"redis://peek-u:pw@127.0.0.1:{redis_server.port}/0"
        refused = seen.startswith("peek: ")
        assert peek.main(["k", "--no-frame", "--url", url, *args]) == refused
        out, err = capsys.readouterr()
        assert seen in out + err and "Traceback" not in err and err.count("\n") == refused
    finally:
        redis_conn.acl_deluser("peek-u")
