"""The main job of gax_runtime: one proposal run in-process through `execute`,
with the tools written in Python.

The proposal books a small order in three dependency levels:

  level 0  look the customer up (tool) and remember the order in the state
  level 1  reserve the stock (a tool whose first call fails: the runtime
           retries it), read the order back from the state and record the
           reservation
  level 2  confirm the order (tool), record its status (state write), and try
           a tool nobody registered, which validation refuses

Before running it, the example checks the proposal statically with `verify`
(no tool runs): the report shows the dependency levels and already flags the
unregistered tool.

No daemon is needed: everything runs inside this process.
"""
import json
import sys
import time

import gax_runtime

# ---------------------------------------------------------------------------
# The tools: one Python function serves them all. It receives the tool's name
# and its parameters as JSON text and returns its result as JSON text.
calls = []
reserve_attempts = 0


def tools(name: str, params_json: str) -> str:
    global reserve_attempts
    params = json.loads(params_json)
    calls.append(name)
    if name == "lookup_customer":
        return json.dumps({"customer_id": params["email"].split("@")[0], "tier": "gold"})
    if name == "reserve_stock":
        reserve_attempts += 1
        if reserve_attempts == 1:
            # A passing fault: any exception other than TerminalToolError is
            # retried by the runtime.
            raise ConnectionError("warehouse did not answer")
        return json.dumps({"sku": params["sku"], "reserved": params["quantity"]})
    if name == "confirm_order":
        return json.dumps({"confirmation": f"ORD-{params['order']}"})
    raise gax_runtime.TerminalToolError(f"no such tool: {name}")


proposal = {
    "id": "quickstart-order-42",
    "source": "quickstart",
    "actions": [
        # level 0
        {"id": "lookup", "type": "tool_call", "tool": "lookup_customer",
         "parameters": {"email": "ada@example.org"}},
        {"id": "remember", "type": "state_write",
         "parameters": {"key": "order", "value": {"id": 42, "sku": "book-7", "quantity": 2}}},
        # level 1: these read the order, so they wait for the write above
        {"id": "reserve", "type": "tool_call", "tool": "reserve_stock",
         "parameters": {"sku": "book-7", "quantity": 2}, "state_dependencies": ["order"],
         "max_retries": 2, "failure_behavior": "retry"},
        {"id": "read_back", "type": "state_read", "parameters": {"key": "order"},
         "state_dependencies": ["order"]},
        {"id": "hold", "type": "state_write", "parameters": {"key": "reservation", "value": "book-7 x2"},
         "state_dependencies": ["order"]},
        # level 2: after the reservation is recorded
        {"id": "confirm", "type": "tool_call", "tool": "confirm_order",
         "parameters": {"order": 42}, "state_dependencies": ["reservation"]},
        {"id": "record", "type": "state_write",
         "parameters": {"key": "status", "value": "confirmed"}, "state_dependencies": ["reservation"]},
        {"id": "refund_everyone", "type": "tool_call", "tool": "refund_all_customers",
         "parameters": {}, "state_dependencies": ["reservation"], "failure_behavior": "skip"},
    ],
}

registered = ["lookup_customer", "reserve_stock", "confirm_order"]

print(f"gax_runtime {gax_runtime.__version__} (wire protocol {gax_runtime.protocol_version()})")
print(f"running proposal {proposal['id']} with {len(proposal['actions'])} actions, "
      f"tools {', '.join(registered)}\n")

# A static check first: no tool runs, but the levels and the problems are known.
report = json.loads(gax_runtime.verify(json.dumps(proposal), tool_names=registered))
print("static check (verify):")
for n, level in enumerate(report["execution_levels"]):
    print(f"  level {n}: {', '.join(level)}")
for issue in report["issues"]:
    print(f"  {issue['severity']} in {issue['action_id']}: {issue['message']}")
print("the run goes ahead: the runtime itself refuses what the check flagged\n")

started = time.perf_counter()
result = json.loads(gax_runtime.execute(json.dumps(proposal), registered, tools))
elapsed_ms = (time.perf_counter() - started) * 1000

for r in result["results"]:
    line = f"  {r['action_id']:<16} {r['status']:<10}"
    if "output" in r:
        line += f" output={json.dumps(r['output'])}"
    if r.get("error"):
        line += f" error={r['error']!r}"
    if r.get("state_changes"):
        line += f" state={json.dumps(r['state_changes'])}"
    print(line)

cost = result["cost"]
statuses = {r["action_id"]: r["status"] for r in result["results"]}
print(f"\ntool calls made by the runtime: {' -> '.join(calls)}")
print(f"reserve_stock was called {reserve_attempts} times: its first call failed and the runtime retried it")
print(f"outcome: {cost['actions_executed']} executed, {cost['actions_rejected']} rejected, "
      f"{cost['actions_skipped']} skipped, {cost['retries']} retried")
print(f"time taken: {elapsed_ms:.1f} ms")

# The example checks what it shows, so a broken build cannot pass for a working one.
expected = {"lookup": "succeeded", "remember": "succeeded", "reserve": "succeeded", "read_back": "succeeded",
            "hold": "succeeded", "confirm": "succeeded", "record": "succeeded", "refund_everyone": "rejected"}
if statuses != expected or reserve_attempts != 2:
    print(f"unexpected outcome: {statuses}, reserve attempts {reserve_attempts}", file=sys.stderr)
    sys.exit(1)
flagged = [(i["action_id"], i["severity"]) for i in report["issues"]]
if flagged != [("refund_everyone", "error")]:
    print(f"the static check flagged {flagged}", file=sys.stderr)
    sys.exit(1)
read_back = next(r for r in result["results"] if r["action_id"] == "read_back")
if read_back.get("output") != {"id": 42, "sku": "book-7", "quantity": 2}:
    print(f"the state read returned {read_back.get('output')!r}", file=sys.stderr)
    sys.exit(1)
print("ok")
