// The module functions that fill and empty the process-wide callback slots.
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/runtime_core.hpp"

namespace gax_runtime {

namespace b = binding;

namespace {

PyObject* store(b::Slot& slot, PyObject* value) {
  slot.set(b::Ref::borrow(value));
  return b::none();
}

PyObject* empty(b::Slot& slot) {
  // Released here, after the slot's lock: its finalizer may use the slots.
  b::Ref old = slot.take();
  old.reset();
  return b::none();
}

}  // namespace

PyObject* py_register_tool_handler(b::Call& c) {
  // The thread first: a handler is never stored without the thread that serves it.
  ensure_tool_drain_task();
  return store(b::tool_handler_slot(), c.object(0));
}
PyObject* py_unregister_tool_handler(b::Call&) { return empty(b::tool_handler_slot()); }
PyObject* py_register_tool_cancel_handler(b::Call& c) { return store(b::tool_cancel_handler_slot(), c.object(0)); }
PyObject* py_unregister_tool_cancel_handler(b::Call&) { return empty(b::tool_cancel_handler_slot()); }
PyObject* py_register_chat_handler(b::Call& c) { return store(b::chat_handler_slot(), c.object(0)); }
PyObject* py_unregister_chat_handler(b::Call&) { return empty(b::chat_handler_slot()); }
PyObject* py_register_voice_event_handler(b::Call& c) { return store(b::voice_event_handler_slot(), c.object(0)); }
// None empties the slot: later calls without an agent function of their own
// then fail with "no agent runner" instead of calling None.
PyObject* py_register_agent_runner(b::Call& c) {
  PyObject* fn = c.object(0);
  if (!fn || fn == Py_None) return empty(b::agent_runner_slot());
  return store(b::agent_runner_slot(), fn);
}

}  // namespace gax_runtime
