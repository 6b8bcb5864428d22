// The peer of bench/workflow_drive: a linear graph of 1,000 no-op nodes run
// with the in-memory checkpointer; prints microseconds per stage (best of 5).
const { StateGraph, Annotation, MemorySaver, START, END } = require("@langchain/langgraph");

const STAGES = 1000;
const State = Annotation.Root({ n: Annotation({ reducer: (a, b) => b, default: () => 0 }) });

function build() {
  const g = new StateGraph(State);
  for (let i = 0; i < STAGES; i++) g.addNode(`s${i}`, async () => ({}));
  g.addEdge(START, "s0");
  for (let i = 0; i + 1 < STAGES; i++) g.addEdge(`s${i}`, `s${i + 1}`);
  g.addEdge(`s${STAGES - 1}`, END);
  return g.compile({ checkpointer: new MemorySaver() });
}

(async () => {
  const app = build();
  let best = Infinity;
  for (let run = 0; run < 5; run++) {
    const t0 = process.hrtime.bigint();
    await app.invoke({ n: 0 }, { configurable: { thread_id: `t${run}` }, recursionLimit: STAGES + 10 });
    const t1 = process.hrtime.bigint();
    best = Math.min(best, Number(t1 - t0) / 1000 / STAGES);
  }
  console.log(`langgraph: ${best.toFixed(2)} us/stage`);
})();
