# Run by cpack before and after its staging install: that install overwrites the build's
# install_manifest.txt with the package's paths (/usr/...), which `--target uninstall` would
# then remove instead of what `cmake --install` put under its prefix. The first run of each pair
# keeps the manifest aside, the second puts it back.
cmake_minimum_required(VERSION 3.16)

set(manifest "${CPACK_DISKCACHE_BUILD_DIR}/install_manifest.txt")
set(kept "${CPACK_DISKCACHE_BUILD_DIR}/install_manifest.kept-during-cpack")
if(NOT EXISTS "${kept}")
  if(EXISTS "${manifest}")
    configure_file("${manifest}" "${kept}" COPYONLY)
  else()
    file(WRITE "${kept}" "")
  endif()
else()
  file(READ "${kept}" before)
  if(before STREQUAL "")
    file(REMOVE "${manifest}")
  else()
    configure_file("${kept}" "${manifest}" COPYONLY)
  endif()
  file(REMOVE "${kept}")
endif()
