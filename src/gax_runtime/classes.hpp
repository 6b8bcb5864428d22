// The module's classes, each built by its own file. A class is added by
// declaring its factory here and listing it in module.cpp's kClasses.
#pragma once

#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime {

// Each returns a new reference to the type object, or null with a Python
// error set.
using ClassFactory = PyObject* (*)();

PyObject* gax_runtime_class();               // runtime_class.cpp
PyObject* scoped_inference_runtime_class();  // scoped_class.cpp

}  // namespace gax_runtime
