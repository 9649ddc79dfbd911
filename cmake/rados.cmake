# The Ceph client libraries (librados, libradosstriper), for the RADOS store
# and its tests. SQ_RADOS=AUTO builds the RADOS parts when the libraries are
# found, ON insists on them, OFF leaves them out. Defines the imported targets
# SQ::rados and SQ::radosstriper (when found) and sets SQ_HAVE_RADOS.
set(SQ_RADOS AUTO CACHE STRING "Build the RADOS parts: AUTO (when librados is found), ON or OFF")
set_property(CACHE SQ_RADOS PROPERTY STRINGS AUTO ON OFF)
set(SQ_HAVE_RADOS OFF)

if(NOT SQ_RADOS STREQUAL "OFF")
  # A pkg-config file where the distribution ships one; Debian's librados-dev
  # has none, so the header and library are looked for directly as well.
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(SQ_PC_RADOS QUIET rados)
  endif()
  find_path(SQ_RADOS_INCLUDE_DIR rados/librados.h HINTS ${SQ_PC_RADOS_INCLUDE_DIRS})
  find_library(SQ_RADOS_LIBRARY rados HINTS ${SQ_PC_RADOS_LIBRARY_DIRS})
  find_path(SQ_RADOSSTRIPER_INCLUDE_DIR radosstriper/libradosstriper.h HINTS ${SQ_PC_RADOS_INCLUDE_DIRS})
  find_library(SQ_RADOSSTRIPER_LIBRARY radosstriper HINTS ${SQ_PC_RADOS_LIBRARY_DIRS})

  if(SQ_RADOS_INCLUDE_DIR AND SQ_RADOS_LIBRARY)
    set(SQ_HAVE_RADOS ON)
    add_library(SQ::rados UNKNOWN IMPORTED GLOBAL)
    set_target_properties(SQ::rados PROPERTIES
      IMPORTED_LOCATION ${SQ_RADOS_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${SQ_RADOS_INCLUDE_DIR})
    if(SQ_RADOSSTRIPER_INCLUDE_DIR AND SQ_RADOSSTRIPER_LIBRARY)
      add_library(SQ::radosstriper UNKNOWN IMPORTED GLOBAL)
      set_target_properties(SQ::radosstriper PROPERTIES
        IMPORTED_LOCATION ${SQ_RADOSSTRIPER_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${SQ_RADOSSTRIPER_INCLUDE_DIR}
        INTERFACE_LINK_LIBRARIES SQ::rados)
    endif()
    message(STATUS "librados: ${SQ_RADOS_LIBRARY}")
  elseif(SQ_RADOS STREQUAL "ON")
    message(FATAL_ERROR "SQ_RADOS=ON but librados was not found (scripts/deps.sh installs librados-dev)")
  else()
    message(STATUS "librados not found: the RADOS parts are not built (scripts/deps.sh installs librados-dev)")
  endif()
endif()
