# What `cmake --install` puts under the prefix: the library, the public headers (all under
# include/diskcache/), a CMake package and a pkg-config module; the dcache command and its man
# page come from tools/. Also the `uninstall` target and, in a build of this project itself,
# the Debian and tar packages (`cpack -G DEB`, `cpack -G TGZ`) of the same files.
install(TARGETS diskcache
  EXPORT ObjectStoreDiskCacheTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${DISKCACHE_PUBLIC_INCLUDE_DIR}/diskcache
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(DISKCACHE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ObjectStoreDiskCache)
install(EXPORT ObjectStoreDiskCacheTargets
  NAMESPACE ObjectStore::
  DESTINATION ${DISKCACHE_CMAKE_DIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/ObjectStoreDiskCacheConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ObjectStoreDiskCacheConfig.cmake
  INSTALL_DESTINATION ${DISKCACHE_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/ObjectStoreDiskCacheConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/ObjectStoreDiskCacheConfig.cmake
  ${PROJECT_BINARY_DIR}/ObjectStoreDiskCacheConfigVersion.cmake
  DESTINATION ${DISKCACHE_CMAKE_DIR})

# The .pc file locates the prefix from its own place, so `cmake --install --prefix` to any
# directory gives a working module without reconfiguring.
set(DISKCACHE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(DISKCACHE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(DISKCACHE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(DISKCACHE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH pc_up "/prefix/${DISKCACHE_PC_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(DISKCACHE_PC_PREFIX "\${pcfiledir}/${pc_up}")
  set(DISKCACHE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(DISKCACHE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/objectstore-diskcache.pc.in
  ${PROJECT_BINARY_DIR}/objectstore-diskcache.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/objectstore-diskcache.pc DESTINATION ${DISKCACHE_PC_DIR})

# A host's build has its own uninstall target and packages, if any.
if(NOT DISKCACHE_TOP_LEVEL)
  return()
endif()

# `cmake --build build --target uninstall` removes what the last `cmake --install build`
# installed, by the list that install wrote (install_manifest.txt in the build directory).
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
    -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing the files of the last install"
  VERBATIM)

# One package of everything installed: a host builds against it (headers, CMake package,
# pkg-config module) and an operator runs dcache from it. The shared-library dependencies come
# from dpkg-shlibdeps; the public header includes Boost's shared_ptr, hence libboost-dev.
set(CPACK_PACKAGE_NAME objectstore-diskcache)
set(CPACK_PACKAGE_VENDOR "ObjectStore")
# The package's maintainer, with the address Debian's policy asks for: a distributor sets its
# own.
set(DISKCACHE_PACKAGE_MAINTAINER "ObjectStore DiskCache maintainers <diskcache@objectstore.example>"
  CACHE STRING "Maintainer of the Debian package: a name and an address in <>")
set(CPACK_PACKAGE_CONTACT "${DISKCACHE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DISKCACHE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "persistent disk cache of segments for an object-store server")
# Lines of at most 80 columns: dpkg shows the description as it stands.
set(CPACK_PACKAGE_DESCRIPTION "libdiskcache.so gives an object-store server a persistent disk cache
of segments over several volumes, with watermarks, a background pruner or a
bounded LRU index, and live volume migration. The package holds the library,
its headers, CMake package and pkg-config module, and the dcache command with
its man page.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libboost-dev")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
# The library's dpkg trigger: ldconfig runs once the package is installed or removed, so the
# loader's cache knows libdiskcache.so.0 (or forgets it).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DISKCACHE_BUILD_DIR ${PROJECT_BINARY_DIR})
set(CPACK_DISKCACHE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_INSTALL_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpackKeepManifest.cmake)
# The second: the Debian package's copyright, changelog, compressed man page and run path.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpackKeepManifest.cmake
  ${PROJECT_SOURCE_DIR}/cmake/cpackDebian.cmake)
# The Debian package without cpack's ldconfig postinst and postrm: the trigger does their work.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpackDebianRepack.cmake)
include(CPack)
