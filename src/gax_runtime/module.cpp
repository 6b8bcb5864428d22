// Module initialisation: builds the module object once per process and fills
// it in a fixed order, recording each name in __all__ as it goes.
#include <cxxabi.h>

#include <string>

#include "gax_async/coro.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_daemon_client/version_skew.hpp"
#include "gax_home/env.hpp"
#include "gax_proto/daemon_protocol.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/classes.hpp"
#include "gax_runtime/functions.hpp"
#include "gax_runtime/services_root.hpp"

namespace gax_runtime {
namespace {

namespace b = binding;

struct ClassRow {
  const char* name;
  ClassFactory make;
};

// The classes in registration order (GaxRuntime, then ScopedInferenceRuntime),
// one line each.
const ClassRow kClasses[] = {
    {"GaxRuntime", gax_runtime_class},
    {"ScopedInferenceRuntime", scoped_inference_runtime_class},
};

// m_size 0, not -1: another interpreter then calls the initialiser (and is
// refused) instead of silently receiving a copy of this module's dictionary.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "gax_runtime", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* g_module = nullptr;

// The interpreter path for the daemon client's version-skew notice. Any
// failure here is dropped: the notice then runs without it.
void record_executable() {
  b::Ref sys = b::Ref::steal(PyImport_ImportModule("sys"));
  b::Ref exe = sys ? b::Ref::steal(PyObject_GetAttrString(sys.get(), "executable")) : b::Ref();
  if (exe && PyUnicode_Check(exe.get())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(exe.get(), &n);
    if (s && n > 0) gax_daemon_client::set_client_executable(std::string(s, static_cast<std::size_t>(n)));
  }
  PyErr_Clear();
}

// The module lives in someone else's process: its log lines go to stderr,
// never into the host's stdout, and only warnings and errors unless
// SPDLOG_LEVEL asks for more (e.g. SPDLOG_LEVEL=info or
// SPDLOG_LEVEL=gax_engine::executor=debug). The components' loggers
// (gax_base::logger) write to stderr as well.
void configure_logging() {
  static bool done = false;
  if (done) return;
  done = true;
  // The components' sink: one terminal check and one formatter for the process, not one per
  // logger set-up.
  auto logger = std::make_shared<spdlog::logger>("", gax_base::stderr_sink());
  logger->set_level(spdlog::level::warn);
  gax_base::set_default_logger(std::move(logger));
  gax_base::set_global_level(spdlog::level::warn);
  if (auto levels = gax_home::process_env().get("SPDLOG_LEVEL")) gax_base::load_levels(*levels);
}

// Calls interrupted while their task went on (Ctrl-C) leave its loop to a pool thread. Once the
// interpreter starts to finalize, those loops stop: their handlers would otherwise go on while
// the interpreter, and then the process's static objects, are torn down under them.
PyObject* stop_handed_off_loops(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS try {
    gax_async::stop_handed_off_loops(std::chrono::seconds(2));
  } catch (const std::exception& e) {
    gax_base::logger(gax_base::log_target::runtime)
        ->error("the loops of interrupted calls were not stopped at exit: {}", e.what());
  }
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

bool register_exit_hook() {
  static PyMethodDef def{"_stop_handed_off_loops", &stop_handed_off_loops, METH_NOARGS, nullptr};
  b::Ref fn = b::Ref::steal(PyCFunction_New(&def, nullptr));
  if (!fn) return false;
  b::Ref atexit = b::Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  b::Ref done = b::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return static_cast<bool>(done);
}

PyObject* build() {
  configure_logging();
  b::Ref module = b::Ref::steal(PyModule_Create(&kModule));
  if (!module) return nullptr;
  PyObject* m = module.get();
  record_executable();
  if (!register_exit_hook()) return nullptr;
  auto exc = [](b::Exc k) {
    PyObject* t = b::exception_type(k);
    Py_INCREF(t);
    return t;
  };
  if (!b::add_to_module(m, "DaemonRpcError", exc(b::Exc::daemon_rpc))) return nullptr;
  if (!b::add_to_module(m, "TerminalToolError", exc(b::Exc::terminal_tool))) return nullptr;
  for (const ClassRow& c : kClasses) {
    if (!c.name) continue;
    if (!b::add_to_module(m, c.name, c.make())) return nullptr;
  }
  PyMethodDef* defs = b::method_defs<kFunctions>(nullptr);
  // method_defs leaves out rows without a handler; walk the table to place
  // __version__ after client_version even while rows before it are missing.
  PyMethodDef* next = defs;
  for (const b::Entry& e : kFunctions) {
    if (e.handler) {
      if (!b::add_function(m, next++)) return nullptr;
    }
    if (std::string_view(e.name) == "client_version") {
      auto v = gax_proto::daemon::kClientVersion;
      if (!b::add_to_module(m, "__version__", PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()))))
        return nullptr;
    }
  }
  return module.release();
}

PyObject* init() {
  // Process-wide state (callback slots, the shared runtime, exception types)
  // belongs to one interpreter.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "gax_runtime serves only the main interpreter of a process");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  // Under the guards every entry has: an internal failure becomes the
  // import's error; one escaping even that aborts.
  try {
    try {
      // The process-facing services are built once, before anything that uses them.
      (void)services();
      PyObject* module = build();
      if (!module) return nullptr;
      g_module = module;
      Py_INCREF(g_module);
      return module;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      b::set_python_error_from_current();
      return nullptr;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace
}  // namespace gax_runtime

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_gax_runtime() { return gax_runtime::init(); }
