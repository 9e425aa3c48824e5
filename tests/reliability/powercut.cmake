# The power-cut test: a driver that does one case's work on a loop-device file system,
# and the gtest cases that cut the power under it (the file system's shutdown without a
# log flush), remount and check what a new cache reads. Mounting and loop devices need
# root; the cases skip without them. Sanitizer runs skip them through the "nosan" label.
add_executable(dc_powercut_driver ${CMAKE_CURRENT_LIST_DIR}/powercut/powerCutDriver.cpp)
target_include_directories(dc_powercut_driver PRIVATE ${CMAKE_CURRENT_LIST_DIR}/powercut)
target_link_libraries(dc_powercut_driver PRIVATE dc_testsupport diskcache_internal Threads::Threads)
diskcache_target_warnings(dc_powercut_driver)

if(TARGET test_reliability_powerCut)
  target_include_directories(test_reliability_powerCut PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(test_reliability_powerCut PRIVATE
    DC_POWERCUT_DRIVER="$<TARGET_FILE:dc_powercut_driver>")
  add_dependencies(test_reliability_powerCut dc_powercut_driver)
  dc_label_discovered_tests(test_reliability_powerCut nosan)
endif()
