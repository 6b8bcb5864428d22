"""Voice, OCR and OS-automation module functions against the built module.

Enrolment writes voiceprints under a temporary product home; OCR runs the real tesseract on a
picture the test draws with ImageMagick, and a fake tesseract on PATH (in a child process, since the
module probes for tesseract once per process) for the unavailable and Ctrl-C cases.
"""
import base64
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import wave

import pytest

import gax_runtime as g
from interrupting import quiet_after_ctrl_c
from sanitizer_env import without_sanitizer


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("GAX_HOME", str(tmp_path / "home"))
    return tmp_path / "home"


def pcm_b64(n, rate=16000, channels=1, hz=220.0):
    frames = bytearray()
    for i in range(n):
        s = int(8000 * math.sin(2 * math.pi * hz * i / rate))
        frames += s.to_bytes(2, "little", signed=True) * channels
    return base64.b64encode(bytes(frames)).decode()


def raises(fn, exc=RuntimeError):
    with pytest.raises(exc) as e:
        fn()
    return str(e.value)


def child(code, env_extra=None, timeout=60):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.update(env_extra or {})
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- enrolment ---------------------------------------------------------------------------------

def test_enrol_list_remove_round_trip(home):
    got = json.loads(g.enroll_speaker("Bob_2.home-x", json.dumps({"kind": "pcm", "sample_rate": 16000,
                                                                   "data_b64": pcm_b64(4000)})))
    path = home / "voiceprints" / "Bob_2.home-x.toml"
    assert got == {"label": "Bob_2.home-x", "model_id": "fbank-stats-v1", "path": str(path)}
    assert oct(path.stat().st_mode & 0o777) == "0o600"
    text = path.read_text()
    assert text.startswith('label = "Bob_2.home-x"\n') and "[embedding]" in text
    # 48 kHz stereo is downmixed and resampled; the tag may stand anywhere in the object.
    g.enroll_speaker("amy", json.dumps({"sample_rate": 48000, "channels": 2, "data_b64": pcm_b64(9600, 48000, 2),
                                        "kind": "pcm", "note": "ignored"}))
    listed = json.loads(g.list_enrollments())["enrollments"]
    assert [e["label"] for e in listed] == ["Bob_2.home-x", "amy"]
    assert listed[1] == {"label": "amy", "model_id": "fbank-stats-v1", "path": str(home / "voiceprints" / "amy.toml")}
    assert json.loads(g.remove_enrollment("amy")) == {"label": "amy", "removed": True}
    assert json.loads(g.remove_enrollment("never")) == {"label": "never", "removed": True}
    assert [e["label"] for e in json.loads(g.list_enrollments())["enrollments"]] == ["Bob_2.home-x"]


def test_enrol_from_spoken_wav(home, tmp_path):
    if not shutil.which("espeak-ng"):
        pytest.fail("espeak-ng is needed (scripts/debian-packages.txt)")
    wav = tmp_path / "speech.wav"
    # espeak-ng is not built for a sanitized run's preloaded runtime (it hangs under it).
    subprocess.run(["espeak-ng", "-w", str(wav), "the quick brown fox jumps over the lazy dog"], check=True,
                   timeout=60, env=without_sanitizer(os.environ))
    with wave.open(str(wav)) as w:
        assert w.getsampwidth() == 2
    got = json.loads(g.enroll_speaker("fox", json.dumps({"kind": "wav", "path": str(wav)})))
    assert got["model_id"] == "fbank-stats-v1"
    values = (home / "voiceprints" / "fox.toml").read_text().split("values = [")[1].split("]")[0].split(", ")
    assert len(values) == 80
    assert abs(sum(float(v) ** 2 for v in values) - 1.0) < 1e-4


def test_enrol_failures(home, tmp_path):
    bad_wav = tmp_path / "bad.wav"
    bad_wav.write_bytes(b"RIFF\0\0\0\0WAVEjunk")
    long_label = "x" * 65
    cases = [
        ({"kind": "mp3"}, "invalid audio JSON: unknown variant `mp3`"),
        ({"kind": "pcm", "data_b64": ""}, "invalid audio JSON: missing field `sample_rate`"),
        ("not json", "invalid audio JSON: "),
        ({"kind": "pcm", "sample_rate": 16000, "data_b64": "A"}, "invalid pcm data_b64: "),
        ({"kind": "pcm", "sample_rate": 16000, "data_b64": "AAAA"}, "pcm bytes length must be even (16-bit samples)"),
        ({"kind": "pcm", "sample_rate": 16000, "data_b64": ""}, "enroll: configuration error: empty PCM buffer"),
        ({"kind": "pcm", "sample_rate": 16000, "channels": 0, "data_b64": pcm_b64(400)},
         "enroll: configuration error: channels must be ≥ 1"),
        ({"kind": "pcm", "sample_rate": 0, "data_b64": pcm_b64(400)},
         "enroll: configuration error: sample rate must be ≥ 1 Hz"),
        ({"kind": "pcm", "sample_rate": 16000, "data_b64": pcm_b64(399)},
         "enroll: STT provider error: embedder returned empty vector — sample too short or too quiet"),
        ({"kind": "wav", "path": str(bad_wav)}, f"enroll: configuration error: open WAV {bad_wav}: no fmt chunk"),
    ]
    for audio, prefix in cases:
        text = audio if isinstance(audio, str) else json.dumps(audio)
        msg = raises(lambda: g.enroll_speaker("ok", text))
        assert msg.startswith(prefix), (audio, msg)
    # The label is checked when the voiceprint is saved, after it was computed.
    good = json.dumps({"kind": "pcm", "sample_rate": 16000, "data_b64": pcm_b64(800)})
    for label in ["", "a b", long_label, "a/b"]:
        assert raises(lambda: g.enroll_speaker(label, good)) == (
            f"configuration error: invalid enrollment label '{label}': only [a-zA-Z0-9._-] allowed")
    assert json.loads(g.enroll_speaker("y" * 64, good))["path"].endswith("y" * 64 + ".toml")
    with pytest.raises(TypeError):
        g.enroll_speaker("ok", 5)


def test_listing_without_a_directory_and_skipping_bad_files(home):
    assert json.loads(g.list_enrollments()) == {"enrollments": []}
    (home / "voiceprints").mkdir(parents=True)
    (home / "voiceprints" / "bad.toml").write_text("label = \n")
    (home / "voiceprints" / "dup.toml").write_text('label = "d"\nlabel = "d"\n')
    (home / "voiceprints" / "ok.toml").write_text('label = "inner"\n')
    assert json.loads(g.list_enrollments())["enrollments"] == [
        {"label": "inner", "model_id": "", "path": str(home / "voiceprints" / "ok.toml")}]


# ---- sessions, streams, providers -----------------------------------------------------------------

def test_streams_and_sessions_in_a_fresh_process():
    report = child(r"""
import json, gax_runtime as g
out = {"sessions": g.list_voice_sessions(), "streams": g.list_tts_streams(), "cancel": g.tts_stream_cancel("s1")}
for name, fn in [("push", lambda: g.transcribe_stream_push("s1", b"\x00\x01")),
                 ("stop", lambda: g.transcribe_stream_stop("s1")),
                 ("ts", lambda: g.transcribe_stream("s1", "{}")),
                 ("tts", lambda: g.tts_stream_start("t", "hello", None))]:
    try:
        fn(); out[name] = None
    except RuntimeError as e:
        out[name] = str(e)
for name, fn in [("push_type", lambda: g.transcribe_stream_push("s1", "text")),
                 ("ts_type", lambda: g.transcribe_stream("s1", 3))]:
    try:
        fn(); out[name] = None
    except TypeError as e:
        out[name] = str(e)
print(json.dumps(out))
""")
    assert report["sessions"] == '{"sessions":[]}'
    assert report["streams"] == '{"streams":[]}'
    assert report["cancel"] == '{"cancelled":false,"stream_id":"s1"}'
    assert report["push"] == "unknown session_id 's1'"
    assert report["stop"] == "session stop error: voice listener not running"
    assert "9100" in report["ts"] and "GAX_FFI_MODE" in report["ts"]
    assert "voice.tts_stream.start" in report["tts"] and "tts_chunk" in report["tts"]
    assert "pcm_frame" in report["push_type"] and "bytes" in report["push_type"]
    assert "audio_source_json" in report["ts_type"]


def test_voice_providers():
    providers = json.loads(g.list_voice_providers())
    assert [(p["id"], p["kind"], p["available"]) for p in providers] == [
        ("elevenlabs", "stt", True), ("whisper_cpp", "stt", True), ("parakeet", "stt", True),
        ("apple_speech", "stt", False), ("elevenlabs", "tts", True), ("local", "tts", True),
        ("kokoro", "tts", False), ("apple_speech", "tts", False)]
    assert list(providers[0]) == ["id", "kind", "available", "description"]
    assert providers[0]["description"] == "ElevenLabs Scribe cloud STT (requires API key)"


# ---- OS automation and notifications ------------------------------------------------------------

UNSUPPORTED = "automation backend not supported on this platform: "


@pytest.mark.parametrize("fn,args,message", [
    (g.run_shortcut, {"name_or_id": "x", "extra": 1}, UNSUPPORTED + "shortcuts CLI is only available on macOS"),
    (g.list_shortcuts, {}, UNSUPPORTED + "shortcuts CLI is only available on macOS"),
    (g.run_powershell, {"script": "x", "timeout_ms": 5}, UNSUPPORTED + "powershell.exe is only available on Windows"),
    (g.run_applescript, {"script": "x", "language": "JavaScript", "args": ["a"]},
     UNSUPPORTED + "osascript is only available on macOS"),
    (g.local_notification, {"title": "   ", "body": ""}, "title is required"),
    (g.local_notification, {"title": "t", "body": "\t\n"}, "body is required"),
    (g.local_notification, {"title": "t", "body": "b", "sound": None},
     "local notifications are not supported on this platform"),
])
def test_platform_verdicts(fn, args, message):
    assert raises(lambda: fn(json.dumps(args))) == message


@pytest.mark.parametrize("fn,args,names", [
    (g.run_shortcut, "{}", "`name_or_id`"),
    (g.run_powershell, '{"script": "x", "timeout_ms": -1}', "-1"),
    (g.run_applescript, '{}', "`script`"),
    (g.run_applescript, '{"script": "x", "script": "y"}', "duplicate field `script`"),
    (g.local_notification, '{"title": "t"}', "`body`"),
    (g.list_shortcuts, "[1]", ""),
    (g.vision_ocr, "{}", "`image_path`"),
    (g.vision_ocr, '{"image_path": "a", "languages": "en"}', ""),
    (g.run_shortcut, "not json", ""),
])
def test_bad_arguments(fn, args, names):
    msg = raises(lambda: fn(args))
    assert msg.startswith("invalid args: ") and names in msg, msg
    with pytest.raises(TypeError, match="args_json"):
        fn(None)


# ---- OCR ----------------------------------------------------------------------------------------

def render(path, text):
    subprocess.run(["convert", "-size", "640x120", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "48",
                    "-fill", "black", "-annotate", "+20+80", text, str(path)], check=True, timeout=60,
                   env=without_sanitizer(os.environ))


def test_ocr_reads_a_rendered_line(tmp_path):
    png = tmp_path / "line.png"
    render(png, "Hello Quartz World")
    got = json.loads(g.vision_ocr(json.dumps({"image_path": str(png), "languages": ["en-US"]})))
    assert got["available"] is True
    assert [o["text"] for o in got["observations"]] == ["Hello", "Quartz", "World"]
    first = got["observations"][0]
    assert list(first) == ["text", "confidence", "x", "y", "w", "h"]
    assert 0.5 < first["confidence"] <= 1 and 0 <= first["x"] < 0.2 and 0 < first["h"] < 1
    tall = json.loads(g.vision_ocr(json.dumps({"image_path": str(png), "minimum_text_height": 0.9})))
    assert tall == {"available": True, "observations": []}
    missing = tmp_path / "missing.png"
    assert raises(lambda: g.vision_ocr(json.dumps({"image_path": str(missing)}))) == (
        f"vision request failed: image not found: {missing}")


def test_ocr_without_tesseract_is_not_an_error(tmp_path):
    (tmp_path / "bin").mkdir()
    report = child(r"""
import json, gax_runtime as g
print(json.dumps([g.vision_ocr(json.dumps({"image_path": "/nonexistent.png"})),
                  g.vision_ocr(json.dumps({"image_path": "x", "fast_path": True}))]))
""", {"PATH": str(tmp_path / "bin")})
    assert report == ['{"available":false,"observations":[]}'] * 2


def test_ocr_waits_without_the_gil_and_ctrl_c_stops_it(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "tesseract"
    fake.write_text(f"""#!/bin/sh
[ "$1" = --version ] && exit 0
echo $$ > "{tmp_path}/pid.tmp" && mv "{tmp_path}/pid.tmp" "{tmp_path}/pid"
exec {shutil.which('sleep')} 600
""")
    fake.chmod(0o755)
    image = tmp_path / "page.png"
    image.write_bytes(b"\x89PNG\r\n\x1a\n" + b"x" * 16)
    report = child(rf"""
import json, os, signal, threading, time, gax_runtime as g
pid_file = {str(tmp_path / 'pid')!r}
ticks = []
def other():
    # Runs Python while the main thread waits for tesseract: the wait holds no GIL.
    deadline = time.monotonic() + 30
    while not os.path.exists(pid_file) and time.monotonic() < deadline:
        time.sleep(0.01)
    for _ in range(20):
        ticks.append(1)
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)
t = threading.Thread(target=other)
t.start()
outcome = "finished"
try:
    g.vision_ocr(json.dumps({{"image_path": {str(image)!r}}}))
except KeyboardInterrupt:
    outcome = "interrupted"
t.join()
pid = int(open(pid_file).read())
deadline = time.monotonic() + 30
while os.path.exists(f"/proc/{{pid}}") and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps({{"outcome": outcome, "ticks": len(ticks), "child_gone": not os.path.exists(f"/proc/{{pid}}")}}))
""", {"PATH": f"{bin_dir}:/usr/bin:/bin"})
    assert report == {"outcome": "interrupted", "ticks": 20, "child_gone": True}


def test_ocr_refuses_what_is_not_an_image_without_quoting_it(tmp_path):
    """The OCR program reads a file that is no image as a list of image paths and names each line in
    its errors: such a file is refused before it runs, and the error names only the path. A FIFO is
    refused without being waited on."""
    secrets = tmp_path / "env"
    secrets.write_text("GAX_TOKEN=very-secret-value\n/etc/passwd\n")
    fifo = tmp_path / "pipe.png"
    os.mkfifo(fifo)
    report = child(rf"""
import json, gax_runtime as g
out = []
for path in ({str(secrets)!r}, {str(fifo)!r}, "/etc/passwd"):
    try:
        out.append(g.vision_ocr(json.dumps({{"image_path": path}})))
    except RuntimeError as e:
        out.append(str(e))
print(json.dumps(out))
""")
    kinds = "PNG, JPEG, TIFF, BMP, GIF, PNM or WebP"
    assert report == [f"invalid input: not an image tesseract reads ({kinds}): {secrets}",
                      f"vision request failed: cannot read image: not a regular file: {fifo}",
                      f"invalid input: not an image tesseract reads ({kinds}): /etc/passwd"]
    assert not any("very-secret" in r or "root:" in r for r in report)


def wav_header(rate, channels, bits, data_bytes, fmt_tag=1):
    block = channels * bits // 8
    return (b"RIFF" + (36 + data_bytes).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little") +
            fmt_tag.to_bytes(2, "little") + channels.to_bytes(2, "little") + rate.to_bytes(4, "little") +
            (rate * block).to_bytes(4, "little") + block.to_bytes(2, "little") + bits.to_bytes(2, "little") +
            b"data" + data_bytes.to_bytes(4, "little"))


def test_enrolment_refuses_long_silent_and_nan_recordings(home, tmp_path):
    # 35 minutes at 16 kHz as the header says, in a sparse file: refused from the header, at once.
    long_wav = tmp_path / "long.wav"
    data = 35 * 60 * 16000 * 2
    long_wav.write_bytes(wav_header(16000, 1, 16, data))
    os.truncate(long_wav, 44 + data)
    assert raises(lambda: g.enroll_speaker("long", json.dumps({"kind": "wav", "path": str(long_wav)}))) == (
        f"enroll: configuration error: open WAV {long_wav}: the header declares 2100.0 seconds of audio, "
        "more than 1800")
    silent = base64.b64encode(bytes(32000)).decode()
    assert raises(lambda: g.enroll_speaker("quiet", json.dumps(
        {"kind": "pcm", "sample_rate": 16000, "data_b64": silent}))) == (
        "enroll: configuration error: audio is silent (every sample is zero): no voice to enrol")
    nan_wav = tmp_path / "nan.wav"
    nan = struct.pack("<f", float("nan")) * 16000
    nan_wav.write_bytes(wav_header(16000, 1, 32, len(nan), fmt_tag=3) + nan)
    assert raises(lambda: g.enroll_speaker("nan", json.dumps({"kind": "wav", "path": str(nan_wav)}))) == (
        "enroll: configuration error: audio holds no numbers (every sample is NaN): no voice to enrol")
    assert not (home / "voiceprints").exists() or not any((home / "voiceprints").iterdir())


def test_ctrl_c_stops_an_enrolment(home, tmp_path):
    """Twenty-nine minutes at 8 kHz take a core many seconds to enrol: Ctrl-C raises
    KeyboardInterrupt, and once it has, the process uses no more CPU."""
    period = b"".join(int(8000 * math.sin(2 * math.pi * i / 40)).to_bytes(2, "little", signed=True)
                      for i in range(40))
    samples = period * (29 * 60 * 8000 // 40)
    wav = tmp_path / "long.wav"
    wav.write_bytes(wav_header(8000, 1, 16, len(samples)) + samples)
    audio = json.dumps({"kind": "wav", "path": str(wav)})
    report = child(quiet_after_ctrl_c(f"gax_runtime.enroll_speaker('long', {audio!r})"), {"GAX_HOME": str(home)},
                   timeout=120)
    assert report["outcome"] == "interrupted", report
    assert report["cpu_after"] < 0.25, report
