#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/ from samples/ and a few fixtures.

Targets that read fields with libFuzzer's FuzzedDataProvider take their
strings from the front (ended by a backslash and one more byte) and their
numbers from the back, so seeds are laid out that way. Run from anywhere;
rewrites fuzz/corpus/ completely.
"""
import json
import pathlib
import shutil

root = pathlib.Path(__file__).resolve().parent.parent
samples = root / "samples"
corpus = root / "fuzz" / "corpus"

PATHS = {
    "anthropic": "/v1/messages",
    "openai-chat": "/v1/chat/completions",
    "openai-responses": "/v1/responses",
    "claude-web": "/api/organizations/3f6c2a8e/chat_conversations/9a4d7e2c/completion",
}
PROTOCOL = {"anthropic": 1, "openai-chat": 2, "openai-responses": 3, "claude-web": 4}
END = b"\\\n"  # ends a string read by ConsumeRandomLengthString


def kind_of(name):
    for k in sorted(PATHS, key=len, reverse=True):
        if name.startswith(k):
            return k
    raise ValueError(name)


def read(name):
    return (samples / name).read_bytes()


def write(target, name, data):
    folder = corpus / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


requests = sorted(p.name for p in samples.glob("*.request.json"))
answers = sorted(p.name for p in samples.glob("*.response.*"))

SETTINGS = [
    {"owner": "local", "backend_patterns_enabled": True, "user_values": []},
    {"owner": " me ", "backend_patterns_enabled": False, "user_values": [
        {"value": "a"}, {"value": ""}, {"value": "b", "id": "x"}, 7, "text", None,
        {"value": "  alpha  ", "type": " EMAIL ", "id": " k ", "label": " L ",
         "replacement": "\tR\n", "enabled": False},
        {"value": "c", "enabled": "false"}]},
]
REDACT = [
    {"texts": ["Mail ann.lee@corp-mail.io today", "nothing here"]},
    {"style": "label", "run_id": "r1", "end": True, "texts": ["ann.lee@corp-mail.io", "+48 601 234 567"]},
    {"style": "pseudonym", "texts": []},
]
# A stream with pseudonyms of the fuzz vault cut across deltas.
RESTORE_STREAM = "".join(
    f"event: {e['type']}\ndata: {json.dumps(e)}\n\n" for e in [
        {"type": "message_start", "message": {"id": "m", "model": "x", "usage": {"input_tokens": 3}}},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hi Nora V"}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "ale, mail quill@exa"}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "mple.net at Tarn Ltd"}},
        {"type": "content_block_stop", "index": 0},
        {"type": "content_block_start", "index": 1,
         "content_block": {"type": "tool_use", "id": "t", "name": "send", "input": {}}},
        {"type": "content_block_delta", "index": 1,
         "delta": {"type": "input_json_delta", "partial_json": "{\"to\": \"Nora "}},
        {"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": "Vale\"}"}},
        {"type": "content_block_stop", "index": 1},
        {"type": "message_stop"},
    ]).encode()

if corpus.exists():
    shutil.rmtree(corpus)

for r in requests:
    k = kind_of(r)
    body = read(r)
    stem = r.removesuffix(".request.json")
    write("request_info", stem, PATHS[k].encode() + END + body)
    for t in ("json_walker", "json_edits", "settings_file", "conversation_fields"):
        write(t, stem, body)
    # Protocol and known-message count come from the last bytes.
    write("protector", stem, body + bytes([0, PROTOCOL[k]]))
    write("protector", stem + "-known", body + bytes([1, PROTOCOL[k]]))

for a in answers:
    k = kind_of(a)
    body = read(a)
    stem = a.replace(".response", "")
    write("usage_extractor", stem, body + bytes([3, 40, 9, PROTOCOL[k]]))
    write("sse_codec", stem, body + bytes([7, 25, 3, 0]))
    if a.endswith(".sse"):
        write("stream_restorer", stem, body + bytes([7, 25, 3, PROTOCOL[k]]))
    request = read(a.split(".response")[0] + ".request.json")
    streamed = 1 if a.endswith(".sse") else 0
    write("turn_meter", stem, PATHS[k].encode() + END + request + END + body + bytes([5, 90, 2, streamed]))

write("stream_restorer", "pseudonyms-across-deltas", RESTORE_STREAM + bytes([11, 90, 2, 1]))
write("stream_restorer", "deltas", b"Hi Nora Vale, Quill\xf3 and quill@example.net of Tarn\xf7 Ltd\xff")


def argument_deltas(text):
    """The stream restorer's tool-argument mode (last byte 0xFE): the text's
    characters as indexes into its alphabet, read from the back, with a cut
    before every character whose index some byte from 0xF0 up also gives."""
    alphabet = 'NoraVle quil@xmp.ntTdQ"\\\nu0123456789abcdefABCDEF/'
    picked = []
    for c in text:
        k = alphabet.index(c)
        cut = [b for b in range(0xF0, 0x100) if b % len(alphabet) == k]
        picked.append(cut[0] if cut else k)
    return bytes(reversed(picked)) + b"\xfe"


write("stream_restorer", "argument-deltas",
      argument_deltas(r'"Q\u0075ill" N\u006Fra Vale qu\u0069ll@example.net \/ \\u0041 Quill'))
for i, s in enumerate(SETTINGS):
    text = json.dumps(s, indent=2).encode()
    write("settings_file", f"settings-{i}", text)
    write("control_routes", f"put-settings-{i}", END + text + bytes([0, 0]))
write("control_routes", "stats-query", b"since=0&until=99&limit=5" + END + bytes([1, 1]))
write("control_routes", "series-query", b"since=0&bucket=hour&by=app" + END + bytes([3, 1]))
for i, d in enumerate(REDACT):
    write("redact_endpoint", f"batch-{i}", json.dumps(d).encode())

for i, text in enumerate(["plain", r"esc \" \\ \/ \b \f \n \r \t", r"\u00e9\ud83d\ude00 \ud800 \uZZZZ", "caf\u00e9 \U0001F600"]):
    write("json_string", f"literal-{i}", text.encode())

# The model bundle's JSON files, each after the byte that picks it (0
# tokenizer.json, 1 labels.json, 2 manifest.json, 3 calibration.json): the
# test bundle's own, both spellings of heads and calibration keys, and
# nesting at and past the readers' limit.
fixture_bundle = root / "detect" / "tests" / "fixtures" / "model"
BUNDLE_SEEDS = {
    "tokenizer": bytes([0]) + (fixture_bundle / "tokenizer.json").read_bytes(),
    "labels": bytes([1]) + (fixture_bundle / "labels.json").read_bytes(),
    "manifest": bytes([2]) + (fixture_bundle / "manifest.json").read_bytes(),
    "calibration-as-written": bytes([3]) + b'{"PERSON": 2.0, "CITY": true}',
    "calibration-lower-case": bytes([3]) + b'{"person": 0.5, "street": -1}',
    "labels-lower-case-heads": bytes([1]) + json.dumps({
        "head_order": ["person", "CITY"], "default_off": [],
        "heads": {"person": ["O", "B-person-x", "I-person-x"], "CITY": ["O", "B-CITY-MAJOR"]}}).encode(),
    "manifest-union": bytes([2]) + b'{"model":"Velmora 1.3","window":1024,"segment":"union"}\n',
    "tokenizer-escapes": bytes([0]) + json.dumps({"model": {
        "type": "BPE", "unk_token": "<unk>", "merges": [["\u2581", "a"], "a b", 7, ["x"]],
        "vocab": {"<bos>": 0, "<eos>": 1.9, "\u2581": True, "a": 3, "\u2581a": 4, "\U0001F600": 5, "<0x41>": 6}}},
        ensure_ascii=True).encode(),
    "tokenizer-deep": bytes([0]) + b'{"model":{"type":"BPE","vocab":{},"merges":[],"x":' + b"[" * 600 + b"]" * 600 + b"}}",
    "labels-deep": bytes([1]) + b"[" * 513 + b"]" * 513,
}
for name, data in BUNDLE_SEEDS.items():
    write("model_bundle", name, data)

# Roots for the certificate target, made with the openssl tool under the
# target's fixed key (first byte 0: DER; 1: the PEM text as the file holds it).
import subprocess
import tempfile

CERT_KEY = root / "fuzz" / "certificate_key.pem"
CERT_ROOTS = {
    "own-root": ["-subj", "/CN=Velmora Connector local root/O=Velmora Connector/OU=Local interception - this machine only",
                 "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 "-addext", "nameConstraints=critical,permitted;DNS:api.anthropic.com,permitted;email:invalid,"
                            "excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:::/::"],
    "plain": ["-subj", "/CN=x"],
    "utf8-names": ["-utf8", "-subj", "/CN=R\u00e9seau \u6771\u4eac/O=\u00c4rger & Co/serialNumber=42",
                   "-addext", "subjectAltName=DNS:*.example,IP:127.0.0.1,email:a@b.c,URI:https://x/"],
}
with tempfile.TemporaryDirectory() as scratch:
    for name, options in CERT_ROOTS.items():
        der = subprocess.run(["openssl", "req", "-x509", "-new", "-key", str(CERT_KEY), "-days", "3650",
                              "-outform", "DER", *options], check=True, capture_output=True).stdout
        write("certificate", f"{name}-der", bytes([0]) + der)
    pem = subprocess.run(["openssl", "x509", "-inform", "DER", "-outform", "PEM"], input=der,
                         check=True, capture_output=True).stdout
    write("certificate", "utf8-names-pem", bytes([1]) + pem)
    other = pathlib.Path(scratch) / "other.key"
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-out", str(other)], check=True, capture_output=True)
    der = subprocess.run(["openssl", "req", "-x509", "-new", "-key", str(other), "-days", "1", "-subj", "/CN=y",
                          "-outform", "DER"], check=True, capture_output=True).stdout
    write("certificate", "another-key-der", bytes([0]) + der)
