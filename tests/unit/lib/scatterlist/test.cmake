include(${CMAKE_CURRENT_LIST_DIR}/../fault_inject.cmake)
