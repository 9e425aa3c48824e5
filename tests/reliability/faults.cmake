# The fault-injection test: a driver that runs one cache operation with the I/O layer's
# table of system calls replaced by an injecting one (faults/faultTable.h), and the gtest
# cases that run it. No tracer and no preload: the cases run under the sanitizers too.
add_executable(dc_fault_driver ${CMAKE_CURRENT_LIST_DIR}/faults/faultDriver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/faults/faultTable.cpp)
target_include_directories(dc_fault_driver PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(dc_fault_driver PRIVATE dc_testsupport diskcache_internal)
diskcache_target_warnings(dc_fault_driver)

if(TARGET test_reliability_faults)
  target_compile_definitions(test_reliability_faults PRIVATE
    DC_FAULT_DRIVER="$<TARGET_FILE:dc_fault_driver>"
    DC_FAULT_TABLE="${CMAKE_CURRENT_LIST_DIR}/FAULTS.md")
  add_dependencies(test_reliability_faults dc_fault_driver)
endif()
