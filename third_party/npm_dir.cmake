# Where scripts/setup.sh unpacked the pinned npm source packages (third_party/npm/package.json):
# one setting for every third-party library built from them. The environment variable of the
# same name, which setup.sh also reads, sets it for a fresh build folder.
include_guard(GLOBAL)
set(GAX_NPM_DIR "$ENV{GAX_NPM_DIR}" CACHE PATH "Where scripts/setup.sh unpacked the npm source packages")
if(NOT GAX_NPM_DIR)
  set(GAX_NPM_DIR ${PROJECT_SOURCE_DIR}/build/npm CACHE PATH "" FORCE)
endif()
set(GAX_NPM_MODULES_DIR ${GAX_NPM_DIR}/node_modules)
