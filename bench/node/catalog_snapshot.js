// Benchmark peer: the catalogue snapshot of bench_inference_catalog done with the npm
// `canonicalize` package (RFC 8785) and Node's SHA-256. Reads the rows (a JSON array, every key
// written) from argv[2]; prints the revision and the best CPU microseconds per snapshot as JSON.
'use strict';
const fs = require('fs');
const crypto = require('crypto');
const canonicalize = require('canonicalize');

const rows = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');

function snapshot(input) {
  // UTF-16 order is JavaScript's own string order.
  const sorted = input.slice().sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const withDigests = sorted.map((model) => ({ model, row_digest: sha256(canonicalize(model)) }));
  return sha256(canonicalize(withDigests));
}

let revision = '';
for (let i = 0; i < 200; ++i) revision = snapshot(rows);  // warm up
let best = Infinity;
for (let round = 0; round < 7; ++round) {
  const n = 300;
  const start = process.cpuUsage();
  for (let i = 0; i < n; ++i) revision = snapshot(rows);
  const used = process.cpuUsage(start);
  const us = (used.user + used.system) / n;
  best = Math.min(best, us);
}
process.stdout.write(JSON.stringify({ revision, us: best, version: require('canonicalize/package.json').version }) + '\n');
