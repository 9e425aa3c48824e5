# The fault-injection test: a driver that runs one cache operation between two marker
# system calls, a preload library that shortens chosen transfers, and the gtest cases that
# run the driver under strace. The cases need strace and a preload, so sanitizer runs skip
# them through the "nosan" label.
add_executable(dc_fault_driver ${CMAKE_CURRENT_LIST_DIR}/faults/faultDriver.cpp)
target_link_libraries(dc_fault_driver PRIVATE dc_testsupport diskcache_internal)
diskcache_target_warnings(dc_fault_driver)

add_library(dc_fault_shortio SHARED ${CMAKE_CURRENT_LIST_DIR}/faults/shortIo.cpp)
target_link_libraries(dc_fault_shortio PRIVATE dl)
diskcache_target_warnings(dc_fault_shortio)

if(TARGET test_reliability_faults)
  target_compile_definitions(test_reliability_faults PRIVATE
    DC_FAULT_DRIVER="$<TARGET_FILE:dc_fault_driver>"
    DC_FAULT_SHORTIO="$<TARGET_FILE:dc_fault_shortio>"
    DC_FAULT_TABLE="${CMAKE_CURRENT_LIST_DIR}/FAULTS.md")
  add_dependencies(test_reliability_faults dc_fault_driver dc_fault_shortio)
endif()

# The discovered cases of the fault test carry "nosan": gtest discovery writes the case
# list into <target>_TESTS when ctest reads the directory, and this file, included after
# it, labels them.
if(TARGET test_reliability_faults)
  set(dc_faults_labels ${CMAKE_CURRENT_BINARY_DIR}/faults_labels.cmake)
  file(WRITE ${dc_faults_labels}
    "if(test_reliability_faults_TESTS)\n"
    "  set_tests_properties(\${test_reliability_faults_TESTS} PROPERTIES LABELS nosan)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${dc_faults_labels})
endif()
