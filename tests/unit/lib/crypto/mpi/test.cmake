# Multi-precision integers against Python's integers (mpi_oracle.py) and
# curve points against the cryptography package (ec_oracle.py), with
# the allocator wrapped so that allocations can be made to fail.
include(${CMAKE_CURRENT_LIST_DIR}/../../fault_inject.cmake)
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set_property(SOURCE "${dir}/mpi_support.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\"" "ORVEK_MPI_ORACLE=\"${dir}/mpi_oracle.py\"" "ORVEK_EC_ORACLE=\"${dir}/ec_oracle.py\"")
