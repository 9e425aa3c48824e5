# The crash test: a driver that runs one cache operation between two marker system calls,
# and the gtest cases that kill it under strace at each system call of that window and
# check what a new cache finds. The cases need strace (ptrace), so sanitizer runs skip them
# through the "nosan" label.
add_executable(dc_crash_driver ${CMAKE_CURRENT_LIST_DIR}/crash/crashDriver.cpp)
target_include_directories(dc_crash_driver PRIVATE ${CMAKE_CURRENT_LIST_DIR}/crash)
target_link_libraries(dc_crash_driver PRIVATE dc_testsupport diskcache_internal)
diskcache_target_warnings(dc_crash_driver)

if(TARGET test_reliability_crash)
  target_include_directories(test_reliability_crash PRIVATE ${CMAKE_CURRENT_LIST_DIR}/crash)
  target_compile_definitions(test_reliability_crash PRIVATE
    DC_CRASH_DRIVER="$<TARGET_FILE:dc_crash_driver>")
  add_dependencies(test_reliability_crash dc_crash_driver)
  dc_label_discovered_tests(test_reliability_crash nosan)
endif()
