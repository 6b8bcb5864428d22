// Benchmark peer: a Node JSON-RPC 2.0 client on the `ws` package doing the
// same calls as the daemon client in bench_daemon_roundtrip (same frame, same
// echo server). Sequential calls give p50/p99; 64 calls in flight on one
// connection (replies routed to their promises by id) give calls per second.
// Usage: node jsonrpc_client.js <ws port>   prints one JSON object.
'use strict';
const WebSocket = require('ws');

const PAYLOAD = 'x'.repeat(64);
const SEQUENTIAL_CALLS = 5000;
const IN_FLIGHT = 64;
const IN_FLIGHT_CALLS = 20000;

function frame(id, seq) {
  return JSON.stringify({id, jsonrpc: '2.0', method: 'bench.echo', params: {payload: PAYLOAD, seq}});
}

function percentile(samples, q) {
  const s = [...samples].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}

async function main() {
  const port = Number(process.argv[2]);
  const ws = new WebSocket(`ws://127.0.0.1:${port}`, {perMessageDeflate: false});
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  ws._socket.setNoDelay(true);
  const pending = new Map();
  ws.on('message', (data) => {
    const reply = JSON.parse(data.toString());
    const done = pending.get(reply.id);
    if (done) { pending.delete(reply.id); done(reply); }
  });
  let nextId = 2;
  const call = (method, params) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    ws.send(method === 'bench.echo' ? frame(id, params.seq) : JSON.stringify({id, jsonrpc: '2.0', method, params}));
  });
  await call('server.handshake', {protocol_version: 3, required_capabilities: []});

  const out = {version: require('ws/package.json').version};
  let lat = [];
  for (const n of [500, SEQUENTIAL_CALLS]) {  // the first round warms up
    lat = [];
    for (let seq = 0; seq < n; ++seq) {
      const t0 = process.hrtime.bigint();
      const reply = await call('bench.echo', {seq});
      lat.push(Number(process.hrtime.bigint() - t0) / 1000);
      if (reply.result.seq !== seq) throw new Error(`wrong reply ${JSON.stringify(reply)}`);
    }
  }
  out.seq_p50_us = percentile(lat, 0.5);
  out.seq_p99_us = percentile(lat, 0.99);

  for (const warm of [true, false]) {
    let next = 0;
    const total = warm ? 5000 : IN_FLIGHT_CALLS;
    const worker = async () => {
      for (;;) {
        const seq = next++;
        if (seq >= total) return;
        const reply = await call('bench.echo', {seq});
        if (reply.result.seq !== seq) throw new Error(`wrong reply ${JSON.stringify(reply)}`);
      }
    };
    const t0 = process.hrtime.bigint();
    await Promise.all(Array.from({length: IN_FLIGHT}, worker));
    if (!warm) out.inflight_calls_per_s = total / (Number(process.hrtime.bigint() - t0) / 1e9);
  }
  ws.close();
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((e) => { console.error(e); process.exit(1); });
