# The fuzz targets, shared by the clang fuzzing build (fuzz/CMakeLists.txt) and the normal
# build's regression tests (tests/reliability/fuzz.cmake). Each name has a source
# fuzz/<name>_fuzz.cpp, a seed corpus fuzz/corpus/<name>/ and kept crashers fuzz/regressions/<name>/.
set(DISKCACHE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(DISKCACHE_FUZZ_TARGETS segment_image segment_readers volume_files cache_init registry)

# fuzz_replay_<name>: the target's source with a plain main that feeds it every file of its corpus
# and regressions, built by the normal compiler; one ctest case per target runs it through the
# test wrapper (a private TMPDIR) given as wrapper.
function(diskcache_add_fuzz_replays wrapper)
  foreach(name ${DISKCACHE_FUZZ_TARGETS})
    set(target fuzz_replay_${name})
    add_executable(${target}
      ${DISKCACHE_FUZZ_DIR}/${name}_fuzz.cpp
      ${DISKCACHE_FUZZ_DIR}/fuzzSupport.cpp
      ${DISKCACHE_FUZZ_DIR}/replayMain.cpp)
    target_include_directories(${target} PRIVATE ${DISKCACHE_FUZZ_DIR})
    target_link_libraries(${target} PRIVATE diskcache)
    diskcache_target_warnings(${target})
    add_test(NAME fuzz_replay.${name}
      COMMAND ${wrapper} $<TARGET_FILE:${target}>
        ${DISKCACHE_FUZZ_DIR}/corpus/${name} ${DISKCACHE_FUZZ_DIR}/regressions/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endforeach()
endfunction()
