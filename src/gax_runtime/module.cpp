// Module initialisation: builds the module object once per process and fills
// it in a fixed order, recording each name in __all__.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <mutex>
#include <string>

#include "gax_runtime/version.hpp"

namespace gax_runtime {
namespace {

PyObject* g_daemon_rpc_error = nullptr;
PyObject* g_terminal_tool_error = nullptr;

// Appends `name` to __all__ (creating it on first use) and sets the attribute.
// Steals a reference to `value`.
bool add(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return false;
    }
  } else if (!PyList_Check(all)) {
    Py_DECREF(all);
    Py_DECREF(value);
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  PyObject* text = PyUnicode_FromString(name);
  const bool ok = text != nullptr && PyList_Append(all, text) == 0 &&
                  PyObject_SetAttrString(module, name, value) == 0;
  Py_XDECREF(text);
  Py_DECREF(all);
  Py_DECREF(value);
  return ok;
}

// Exception types live for the whole process, created once even when an
// earlier import failed part-way.
PyObject* exception_type(PyObject*& slot, const char* qualified) {
  if (slot == nullptr) {
    slot = PyErr_NewException(qualified, PyExc_Exception, nullptr);
    if (slot == nullptr) return nullptr;
  }
  Py_INCREF(slot);
  return slot;
}

PyObject* py_client_version(PyObject*, PyObject*) {
  return PyUnicode_FromStringAndSize(kVersion.data(), static_cast<Py_ssize_t>(kVersion.size()));
}

PyObject* py_protocol_version(PyObject*, PyObject*) { return PyLong_FromLong(kProtocolVersion); }

PyMethodDef kMethods[] = {
    {"protocol_version", py_protocol_version, METH_NOARGS, "protocol_version()\n--\n\n"},
    {"client_version", py_client_version, METH_NOARGS, "client_version()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "gax_runtime", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* g_module = nullptr;

PyObject* add_function(PyObject* module, PyMethodDef* def) { return PyCFunction_NewEx(def, nullptr, PyModule_GetNameObject(module)); }

PyObject* init() {
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  auto fail = [&]() -> PyObject* {
    Py_DECREF(module);
    return nullptr;
  };
  if (!add(module, "DaemonRpcError", exception_type(g_daemon_rpc_error, "gax_runtime.DaemonRpcError"))) return fail();
  if (!add(module, "TerminalToolError", exception_type(g_terminal_tool_error, "gax_runtime.TerminalToolError")))
    return fail();
  for (PyMethodDef* def = kMethods; def->ml_name != nullptr; ++def) {
    if (!add(module, def->ml_name, add_function(module, def))) return fail();
  }
  if (!add(module, "__version__", PyUnicode_FromStringAndSize(kVersion.data(), static_cast<Py_ssize_t>(kVersion.size()))))
    return fail();
  g_module = module;
  Py_INCREF(g_module);
  return module;
}

}  // namespace
}  // namespace gax_runtime

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_gax_runtime() { return gax_runtime::init(); }
