// Benchmark peer: the openai SDK reading a chat-completion event stream and building a request body.
//
// node openai_stream.js stream <file> <rounds>
//   Two readings of the same bytes, delivered in 16 KiB chunks like a socket would:
//   - "runner": client.chat.completions.stream() over a fetch that answers with the file; the SDK
//     splits the events, parses each chunk and accumulates the completion (finalChatCompletion);
//   - "reader": the SDK's Stream.fromSSEResponse reader with a plain fold of the chunks.
//   Prints {"runner_s", "reader_s", "text_len", "text_sha256", "tool_calls", "usage", "finish_reason"}.
// node openai_stream.js request <conversation.json> <rounds> <body-out>
//   Converts the conversation (the engine's Message JSON) to chat-completion messages and lets the SDK
//   build and serialise the request (captured by a fetch that answers a canned reply).
//   Prints {"best_s", "body_bytes"} and writes the body once.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const OpenAI = require('openai').default ?? require('openai');
const { Stream } = require('openai/core/streaming');

const CHUNK = 16 * 1024;

function streamingResponse(bytes) {
  let offset = 0;
  const body = new ReadableStream({
    pull(controller) {
      if (offset >= bytes.length) {
        controller.close();
        return;
      }
      controller.enqueue(bytes.subarray(offset, offset + CHUNK));
      offset += CHUNK;
    },
  });
  return new Response(body, { status: 200, headers: { 'content-type': 'text/event-stream' } });
}

async function viaRunner(bytes) {
  const client = new OpenAI({ apiKey: 'bench', baseURL: 'http://127.0.0.1:9/v1', fetch: async () => streamingResponse(bytes) });
  const runner = client.chat.completions.stream({ model: 'gpt-4o', messages: [{ role: 'user', content: 'x' }], stream_options: { include_usage: true } });
  const done = await runner.finalChatCompletion();
  const m = done.choices[0].message;
  return {
    text: m.content ?? '',
    calls: (m.tool_calls ?? []).map((c) => [c.id, c.function.name, JSON.parse(c.function.arguments).items.length]),
    usage: [(done.usage?.prompt_tokens ?? 0) - (done.usage?.prompt_tokens_details?.cached_tokens ?? 0), done.usage?.completion_tokens ?? 0],
    finish: done.choices[0].finish_reason ?? '',
  };
}

async function viaReader(bytes) {
  const stream = Stream.fromSSEResponse(streamingResponse(bytes), new AbortController());
  let text = '';
  let finish = '';
  let usage = [0, 0];
  const calls = new Map();
  for await (const chunk of stream) {
    const choice = chunk.choices?.[0];
    if (choice) {
      if (choice.finish_reason) finish = choice.finish_reason;
      const delta = choice.delta ?? {};
      if (delta.content) text += delta.content;
      for (const tc of delta.tool_calls ?? []) {
        let c = calls.get(tc.index);
        if (!c) calls.set(tc.index, (c = { id: undefined, name: '', args: '' }));
        if (tc.id) c.id = tc.id;
        if (tc.function?.name !== undefined) c.name = tc.function.name;
        if (tc.function?.arguments) c.args += tc.function.arguments;
      }
    }
    if (chunk.usage) {
      const cached = chunk.usage.prompt_tokens_details?.cached_tokens ?? 0;
      usage = [chunk.usage.prompt_tokens - cached, chunk.usage.completion_tokens];
    }
  }
  const out = [...calls.entries()].sort((a, b) => a[0] - b[0]).map(([, c]) => [c.id, c.name, JSON.parse(c.args).items.length]);
  return { text, calls: out, usage, finish };
}

async function best(rounds, fn) {
  let bestS = Infinity;
  let last;
  for (let r = 0; r < rounds; r++) {
    const t0 = process.hrtime.bigint();
    last = await fn();
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    if (s < bestS) bestS = s;
  }
  return [bestS, last];
}

function chatMessages(conversation) {
  const out = [];
  for (const m of conversation) {
    switch (m.role) {
      case 'system':
      case 'user':
        out.push({ role: m.role, content: m.content });
        break;
      case 'user_multimodal':
        out.push({
          role: 'user',
          content: m.content.map((b) =>
            b.type === 'text'
              ? { type: 'text', text: b.text }
              : b.type === 'image_base64'
                ? { type: 'image_url', image_url: { url: `data:${b.media_type};base64,${b.data}` } }
                : { type: 'image_url', image_url: { url: b.url, detail: b.detail } }),
        });
        break;
      case 'assistant':
        if (m.tool_calls && m.tool_calls.length) {
          const msg = {
            role: 'assistant',
            tool_calls: m.tool_calls.map((c, i) => ({ id: c.id ?? `call_${i}`, type: 'function', function: { name: c.name, arguments: JSON.stringify(c.arguments) } })),
          };
          if (m.content) msg.content = m.content;
          out.push(msg);
        } else {
          out.push({ role: 'assistant', content: m.content });
        }
        break;
      case 'tool_result':
        out.push({ role: 'tool', tool_call_id: m.tool_use_id, content: m.content });
        break;
      default:
        break;
    }
  }
  return out;
}

async function main() {
  const [mode, file, rounds, bodyOut] = process.argv.slice(2);
  if (mode === 'stream') {
    const bytes = new Uint8Array(fs.readFileSync(file));
    const [runnerS, a] = await best(Number(rounds), () => viaRunner(bytes));
    const [readerS, b] = await best(Number(rounds), () => viaReader(bytes));
    if (JSON.stringify(a) !== JSON.stringify(b)) throw new Error('the two SDK readings disagree');
    process.stdout.write(JSON.stringify({
      runner_s: runnerS, reader_s: readerS, text_len: Buffer.byteLength(a.text),
      text_sha256: crypto.createHash('sha256').update(a.text).digest('hex'), tool_calls: a.calls, usage: a.usage, finish_reason: a.finish,
    }));
    return;
  }
  const conversation = JSON.parse(fs.readFileSync(file, 'utf8'));
  let captured = '';
  const reply = JSON.stringify({ id: 'x', object: 'chat.completion', created: 0, model: 'gpt-4o', choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }] });
  const client = new OpenAI({
    apiKey: 'bench', baseURL: 'http://127.0.0.1:9/v1', maxRetries: 0,
    fetch: async (_url, init) => {
      captured = init.body;
      return new Response(reply, { status: 200, headers: { 'content-type': 'application/json' } });
    },
  });
  const [s] = await best(Number(rounds), async () => {
    await client.chat.completions.create({ model: 'gpt-4o', messages: chatMessages(conversation), temperature: 0.2, max_tokens: 1024 });
  });
  fs.writeFileSync(bodyOut, captured);
  process.stdout.write(JSON.stringify({ best_s: s, body_bytes: Buffer.byteLength(captured) }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
