// Benchmark peer: the next N fire times of every cron expression of a table with cron-parser, in UTC.
// Usage: node cron_next.js <table file, one expression a line> <start, seconds since the epoch> <N> <rounds>
// Prints {"best_s": fastest round in seconds, "checksum": sum of all fire times in minutes,
//         "first": the first three fire times (seconds) of each expression}.
'use strict';
const fs = require('fs');
const { CronExpressionParser } = require('cron-parser');

const [table, start, n, rounds] = process.argv.slice(2);
const exprs = fs.readFileSync(table, 'utf8').split('\n').filter((l) => l.length > 0);
const startDate = new Date(Number(start) * 1000);
const count = Number(n);
let best = Infinity;
let checksum = 0;
let first = [];
for (let r = 0; r < Number(rounds); r++) {
  const t0 = process.hrtime.bigint();
  let sum = 0;
  const firsts = [];
  for (const e of exprs) {
    const it = CronExpressionParser.parse(e, { currentDate: startDate, tz: 'UTC' });
    const mine = [];
    for (let i = 0; i < count; i++) {
      const s = Math.floor(it.next().getTime() / 1000);
      sum += s / 60;
      if (i < 3) mine.push(s);
    }
    firsts.push(mine);
  }
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  if (secs < best) best = secs;
  checksum = sum;
  first = firsts;
}
process.stdout.write(JSON.stringify({ best_s: best, checksum, first }));
