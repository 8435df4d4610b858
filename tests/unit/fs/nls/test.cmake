# Strings of random code points encoded by Python's codecs.
set(nls_vectors "${CMAKE_CURRENT_BINARY_DIR}/nls_vectors.txt")
add_custom_command(OUTPUT "${nls_vectors}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/make_vectors.py" > "${nls_vectors}"
  DEPENDS "${dir}/make_vectors.py" VERBATIM)
set_source_files_properties("${dir}/nls_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_NLS_VECTORS=\"${nls_vectors}\""
  OBJECT_DEPENDS "${nls_vectors}")
