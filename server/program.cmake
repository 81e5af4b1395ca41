# The server program; it lands in the build tree's root, beside the other trees' programs.
add_executable(keldonws ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(keldonws PRIVATE keldon_server)
set_target_properties(keldonws PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
