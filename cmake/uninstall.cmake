# Removes the files listed in MANIFEST (an install_manifest.txt) and then the directories that
# are the project's own (include/diskcache and below, lib*/cmake/ObjectStoreDiskCache) once they
# are empty. Other directories stay, even when empty: the prefix and its lib, bin or share
# may have been there before the install.
#
#   cmake -DMANIFEST=build/install_manifest.txt -P cmake/uninstall.cmake
cmake_minimum_required(VERSION 3.16)

if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: no ${MANIFEST}; run `cmake --install` from this build first")
endif()

file(STRINGS "${MANIFEST}" files)
set(dirs "")
foreach(file ${files})
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      message(FATAL_ERROR "uninstall: cannot remove ${file}")
    endif()
  else()
    message(STATUS "Already gone: ${file}")
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  while(dir MATCHES "/include/diskcache(/.*)?$" OR dir MATCHES "/cmake/ObjectStoreDiskCache$")
    list(APPEND dirs "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()

# Deepest first, so that a parent is empty by the time it is reached.
list(REMOVE_DUPLICATES dirs)
list(SORT dirs)
list(REVERSE dirs)
foreach(dir ${dirs})
  file(GLOB left "${dir}/*")
  if(IS_DIRECTORY "${dir}" AND NOT left)
    file(REMOVE_RECURSE "${dir}")
  endif()
endforeach()
