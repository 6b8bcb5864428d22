#!/usr/bin/python3
"""The chat-completions road against the npm openai SDK over the same bytes.

1. Reading a streamed reply: a 10 MB chat-completion event stream (text deltas, then four tool calls
   whose arguments arrive in thousands of fragments, a finish reason and a usage chunk) is written to a
   file; bench_openai_stream and the SDK each read it in 16 KiB chunks, split the events, parse every
   chunk and fold them into one reply. Both SDK readings are timed: its chat-completion stream helper
   (client.chat.completions.stream(...).finalChatCompletion(), over a fetch that answers with the
   file) and its bare Stream.fromSSEResponse reader with a plain fold. All readings must agree on the
   text, the tool calls (ids, names, argument items), the usage and the finish reason.
2. Building a request: a 200-message conversation whose last user turn carries a 5 MB image, from the
   engine's message form to the body text, here and through the SDK (its request captured by a fetch).
   The two bodies must be equal as JSON. The allocations of 1 MiB or more on our side are counted per
   step: the image's wire form (its data URL) is built once and the body text is written into one
   buffer; a further copy of the image would show up as a third.

Printed: each side's best time and the ratio of the peer's time to ours.

Usage: bench/openai_stream_compare.py [path to bench_openai_stream]
Needs `npm ci` in bench/node (openai).
"""
import base64
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 5
TARGET = 10 * 1024 * 1024
WORDS = ["alpha", "beta", "gamma", "delta", "naïve", "café", "quote\"d", "tab\tbed", "line\nbreak", "日本語", "emoji 🙂"]


def chunk(delta=None, finish=None, usage=None, choices=True):
    obj = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000, "model": "gpt-4o",
           "system_fingerprint": "fp_bench"}
    obj["choices"] = [{"index": 0, "delta": delta or {}, "logprobs": None, "finish_reason": finish}] if choices else []
    if usage is not None:
        obj["usage"] = usage
    return "data: " + json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n\n"


def event_stream():
    rng = random.Random(30)
    parts = [chunk({"role": "assistant", "content": ""})]
    size = len(parts[0])
    while size < TARGET * 0.45:
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4))) + " "
        parts.append(chunk({"content": text}))
        size += len(parts[-1].encode())
    for call in range(4):
        start = chunk({"tool_calls": [{"index": call, "id": f"call_{call}", "type": "function",
                                       "function": {"name": f"tool_{call}", "arguments": ""}}]})
        parts.append(start)
        size += len(start)
        args = '{"items":['
        k = 0
        fragments = []
        while size < TARGET * (0.45 + 0.137 * (call + 1)):
            item = json.dumps({"n": k, "w": rng.choice(WORDS)}, ensure_ascii=False)
            text = ("," if k else "") + item
            # Fragments cut inside the item text, as providers do.
            cut = rng.randint(1, len(text))
            for frag in (args + text[:cut], text[cut:]) if k == 0 else (text[:cut], text[cut:]):
                if frag:
                    fragments.append(chunk({"tool_calls": [{"index": call, "function": {"arguments": frag}}]}))
                    size += len(fragments[-1].encode())
            k += 1
        fragments.append(chunk({"tool_calls": [{"index": call, "function": {"arguments": "]}"}}]}))
        parts.extend(fragments)
    parts.append(chunk({}, finish="tool_calls"))
    parts.append(chunk(choices=False, usage={"prompt_tokens": 1200, "completion_tokens": 98000, "total_tokens": 99200,
                                             "prompt_tokens_details": {"cached_tokens": 200}}))
    parts.append("data: [DONE]\n\n")
    return "".join(parts).encode()


def conversation():
    rng = random.Random(31)
    msgs = [{"role": "system", "content": "You are a careful assistant. Answer briefly."}]
    for i in range(99):
        if i % 10 == 3:
            msgs.append({"role": "assistant", "content": "", "tool_calls": [
                {"id": f"call_{i}", "name": "lookup", "arguments": {"q": f"item {i}", "limit": 5}}],
                "thinking": [], "model_id": None, "local_last_resort": False})
            msgs.append({"role": "tool_result", "tool_use_id": f"call_{i}", "content": f"result {i} " * 20,
                         "provenance": "internal", "ok": True})
        else:
            msgs.append({"role": "user", "content": f"Question {i}: " + " ".join(rng.choice(WORDS) for _ in range(30))})
            msgs.append({"role": "assistant", "content": f"Answer {i}: " + " ".join(rng.choice(WORDS) for _ in range(60)),
                         "tool_calls": [], "thinking": [], "model_id": None, "local_last_resort": False})
    image = base64.b64encode(random.Random(32).randbytes(5 * 1024 * 1024 * 3 // 4)).decode()
    msgs.append({"role": "user_multimodal", "content": [{"type": "text", "text": "What is in this picture?"},
                                                         {"type": "image_base64", "data": image, "media_type": "image/png"}]})
    return msgs


def normalised(body):
    """The body with tool-call argument texts read as JSON (their member order is free)."""
    for m in body.get("messages", []):
        for c in m.get("tool_calls", []):
            c["function"]["arguments"] = json.loads(c["function"]["arguments"])
    return body


def run(cmd):
    return json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bench", "bench_openai_stream")
    node_script = os.path.join(HERE, "node", "openai_stream.js")
    with tempfile.TemporaryDirectory() as tmp:
        stream_path = os.path.join(tmp, "stream.sse")
        body = event_stream()
        with open(stream_path, "wb") as f:
            f.write(body)
        ours = run([binary, "--stream", stream_path, str(ROUNDS)])
        node = run(["node", node_script, "stream", stream_path, str(ROUNDS)])
        keys = ["text_len", "text_sha256", "tool_calls", "usage", "finish_reason"]
        if any(ours[k] != node[k] for k in keys):
            for k in keys:
                print(f"{k}: ours {ours[k]!r} sdk {node[k]!r}")
            print("FAILED: the readings disagree")
            sys.exit(1)
        print(f"chat-completion stream, {len(body) / 1e6:.1f} MB, {len(ours['tool_calls'])} tool calls "
              f"(best of {ROUNDS}; all readings agree)")
        print(f"  gax_inference             {ours['best_s'] * 1e3:9.2f} ms")
        print(f"  openai SDK stream helper  {node['runner_s'] * 1e3:9.2f} ms   ratio {node['runner_s'] / ours['best_s']:6.1f}x")
        print(f"  openai SDK bare reader    {node['reader_s'] * 1e3:9.2f} ms   ratio {node['reader_s'] / ours['best_s']:6.1f}x")

        conv_path = os.path.join(tmp, "conversation.json")
        with open(conv_path, "w") as f:
            json.dump(conversation(), f, ensure_ascii=False)
        ours_body, node_body = os.path.join(tmp, "ours.json"), os.path.join(tmp, "node.json")
        ours = run([binary, "--request", conv_path, str(ROUNDS), ours_body])
        node = run(["node", node_script, "request", conv_path, str(ROUNDS), node_body])
        with open(ours_body, encoding="utf-8") as a, open(node_body, encoding="utf-8") as b:
            if normalised(json.load(a)) != normalised(json.load(b)):
                print("FAILED: the request bodies differ")
                sys.exit(1)
        allocs = ours["large_allocs"]
        print(f"request body, 200 messages + 5 MB image, {ours['body_bytes'] / 1e6:.1f} MB (best of {ROUNDS}; bodies equal)")
        print(f"  gax_inference             {ours['best_s'] * 1e3:9.2f} ms")
        print(f"  openai SDK create()       {node['best_s'] * 1e3:9.2f} ms   ratio {node['best_s'] / ours['best_s']:6.1f}x")
        print(f"  allocations of 1 MiB or more: build_messages {allocs['build_messages']} (the image's data URL), "
              f"build_request_body {allocs['build_request_body']}, body_text {allocs['body_text']} (the body buffer)")


if __name__ == "__main__":
    main()
