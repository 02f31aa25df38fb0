# Installs the build into a scratch prefix and runs installed_check.py on
# the package there, found through PYTHONPATH alone: no LD_LIBRARY_PATH, no
# build tree. Run with cmake -P, the variables of
# tests/install/common.cmake that install_into_scratch uses and:
#   COMMON         tests/install/common.cmake
#   PYTHON         the interpreter
#   PYTHON_DIR     the package's folder, relative to the prefix
#   CHECK          installed_check.py
#   SAMPLE         a bitmap to read
include(${COMMON})

install_into_scratch()
run("${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH --unset=QXREAD_MODULE
  --unset=QX2BMP_QXHOST "PYTHONPATH=${prefix}/${PYTHON_DIR}" PYTHONDONTWRITEBYTECODE=1
  "${PYTHON}" "${CHECK}" "${prefix}" "${SAMPLE}")
