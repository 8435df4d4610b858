# Links the board image from the kernel objects.
add_executable(kestrum $<TARGET_OBJECTS:orvek_kernel_objs>)
set_target_properties(kestrum PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS "${ORVEK_LDS}")
target_link_options(kestrum PRIVATE -nostdlib -static -Wl,-T,${ORVEK_LDS} -Wl,--build-id=none
  -Wl,-Map,${CMAKE_BINARY_DIR}/kestrum.map -Wl,--no-undefined)
target_link_libraries(kestrum PRIVATE ${ORVEK_DEPS_PPC_LIBS} "${ORVEK_LIBGCC}")

# The image must have no dynamic initialisation and no instruction the core
# cannot execute.
add_custom_command(TARGET kestrum POST_BUILD
  COMMAND "${CMAKE_SOURCE_DIR}/tools/check-image" "$<TARGET_FILE:kestrum>"
  VERBATIM)
