include("${CMAKE_CURRENT_LIST_DIR}/../fixtures.cmake")
