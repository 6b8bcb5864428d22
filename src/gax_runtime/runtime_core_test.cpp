// The Python side of the tools.execute bridge against an embedded
// interpreter: what the tool handler receives and how each of its outcomes
// becomes the request's answer.
#include "gax_runtime/runtime_core.hpp"

#include <gtest/gtest.h>

#include "gax_json/value.hpp"
#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime {
namespace {

namespace b = binding;

class ToolServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    globals_ = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyDict_SetItemString(globals_, "TerminalToolError", b::exception_type(b::Exc::terminal_tool));
    run("seen = []\n"
        "class Later(TerminalToolError):\n    pass\n"
        "def tool(call):\n"
        "    seen.append(call)\n"
        "    import json\n"
        "    kind = json.loads(call)['tool']\n"
        "    if kind == 'ok': return '{\"b\": 1, \"a\": [null]}'\n"
        "    if kind == 'null': return 'null'\n"
        "    if kind == 'int': return 5\n"
        "    if kind == 'bytes': return b'{}'\n"
        "    if kind == 'surrogate': return '\"\\ud800\"'\n"
        "    if kind == 'bad': return '{'\n"
        "    if kind == 'terminal': raise TerminalToolError('stop')\n"
        "    if kind == 'sub': raise Later('later')\n"
        "    raise KeyError(kind)\n");
  }
  static void run(const std::string& code) {
    PyObject* r = PyRun_String(code.c_str(), Py_file_input, globals_, globals_);
    if (!r) PyErr_Print();
    ASSERT_NE(r, nullptr);
    Py_DECREF(r);
  }
  static void install(const char* name) {
    b::tool_handler_slot().set(b::Ref::borrow(PyDict_GetItemString(globals_, name)));
  }
  static std::string outcome(const std::string& tool) {
    auto r = serve_tool_request(R"({"action_id":"a","attempt":1,"params":null,"request_id":"r","session_id":null,"timeout_ms":null,"tool":")" +
                                tool + "\"}");
    if (r) return "ok:" + gax_json::write(*r);
    return std::string(r.error().terminal ? "terminal:" : "error:") + r.error().message;
  }
  static PyObject* globals_;
};
PyObject* ToolServe::globals_ = nullptr;

TEST_F(ToolServe, EachOutcomeOfTheHandlerBecomesTheAnswer) {
  install("tool");
  struct Case {
    const char* tool;
    const char* want;
  } cases[] = {
      {"ok", R"(ok:{"a":[null],"b":1})"},
      {"null", "ok:null"},
      {"int", "error:Python tool callback must return str, got: TypeError: 'int' object cannot be converted to 'str'"},
      {"bytes", "error:Python tool callback must return str, got: TypeError: 'bytes' object cannot be converted to 'str'"},
      {"terminal", "terminal:Python tool callback raised: TerminalToolError: stop"},
      {"sub", "terminal:Python tool callback raised: Later: later"},
      {"other", "error:Python tool callback raised: KeyError: 'other'"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.tool), c.want) << c.tool;
  EXPECT_TRUE(outcome("bad").starts_with("error:invalid tool result JSON: ")) << outcome("bad");
  EXPECT_TRUE(outcome("surrogate").starts_with("error:Python tool callback must return str, got: UnicodeEncodeError"))
      << outcome("surrogate");
  PyObject* seen = PyDict_GetItemString(globals_, "seen");
  ASSERT_GE(PyList_Size(seen), 1);
  EXPECT_STREQ(PyUnicode_AsUTF8(PyList_GetItem(seen, 0)),
               R"({"action_id":"a","attempt":1,"params":null,"request_id":"r","session_id":null,"timeout_ms":null,"tool":"ok"})");
}

TEST_F(ToolServe, EmptySlotAndUncallableHandler) {
  b::tool_handler_slot().take();
  EXPECT_EQ(outcome("ok"), "error:tool handler was unregistered before the request could be dispatched");
  b::tool_handler_slot().set(b::Ref::steal(PyLong_FromLong(42)));
  EXPECT_EQ(outcome("ok"), "error:Python tool callback raised: TypeError: 'int' object is not callable");
  b::tool_handler_slot().take();
}

}  // namespace
}  // namespace gax_runtime
