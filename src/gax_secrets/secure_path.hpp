// Owner-private files: see gax_base/private_file.hpp, where they live now.
#pragma once

#include "gax_base/private_file.hpp"

namespace gax_secrets::secure_path {
using namespace gax_base;
using Error = gax_base::OsError;
using ErrorKind = gax_base::OsErrorKind;
}  // namespace gax_secrets::secure_path
