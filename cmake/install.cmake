# What `cmake --install` puts under the prefix: the library, the public headers (all under
# include/diskcache/), a CMake package and a pkg-config module; the dcache command comes from
# tools/.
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
