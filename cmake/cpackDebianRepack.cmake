# Run by cpack after it built the packages: takes out of the Debian package the postinst and
# postrm that cpack writes for a library in /usr/lib, which only call ldconfig. The package's
# trigger (cmake/debian/triggers) has dpkg run ldconfig once for all the packages of a run
# instead; and a package without a postrm is gone from dpkg's database after `dpkg -r`, where
# one with it stays listed until it is purged.
cmake_minimum_required(VERSION 3.16)

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cpackDebianRepack: dpkg-deb -R ${deb} failed")
  endif()
  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(EXISTS "${path}")
      file(READ "${path}" text)
      # Only a script that does nothing but ldconfig goes; one with more in it is kept.
      string(REGEX REPLACE "#[^\n]*\n" "" rest "${text}")
      string(REGEX REPLACE "(set -e|ldconfig|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|fi)" "" rest "${rest}")
      string(STRIP "${rest}" rest)
      if(NOT rest STREQUAL "")
        message(FATAL_ERROR "cpackDebianRepack: ${script} does more than call ldconfig:\n${text}")
      endif()
      file(REMOVE "${path}")
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cpackDebianRepack: dpkg-deb -b ${deb} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
