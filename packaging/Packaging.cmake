# Install rules and the Debian package. Included last from the top-level
# CMakeLists.txt, so every program target already exists here.

include(GNUInstallDirs)

set(VORLIN_PACKAGE_NAME vorlin-flash-uploader)
# Three packages: the programs (component "program", every rule that names
# no other), libvorlin1 (the C interface's shared library) and libvorlin-dev
# (its header, link name and pkg-config file).
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME program)

# The simulated board goes into a folder of its own, off the system's library
# path: a program that loads libzendra.so by name must never find it there and
# take it for a real board.
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(vorlin_private_libdir_default lib/${CMAKE_LIBRARY_ARCHITECTURE}/vorlin)
else()
  set(vorlin_private_libdir_default ${CMAKE_INSTALL_LIBDIR}/vorlin)
endif()
set(VORLIN_INSTALL_PRIVATE_LIBDIR ${vorlin_private_libdir_default}
    CACHE STRING "Folder (below the prefix) for the simulated board library")
set(VORLIN_PACKAGE_PREFIX /usr)
set(VORLIN_INSTALLED_SIMULATOR ${VORLIN_PACKAGE_PREFIX}/${VORLIN_INSTALL_PRIVATE_LIBDIR}/libzendra-sim.so)
# A board library that does not load is reported with the way to the
# simulator, named where the package put it when it is there.
target_compile_definitions(vorlin_board PRIVATE VORLIN_INSTALLED_SIMULATOR="${VORLIN_INSTALLED_SIMULATOR}")
set(VORLIN_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VORLIN_PACKAGE_NAME})

# The changelog's newest entry must describe this version: a version bump
# without an entry would ship a changelog that contradicts the package. Its
# date is the release date in the man pages and the AppStream metadata.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog vorlin_changelog)
list(GET vorlin_changelog 0 vorlin_changelog_head)
if(NOT vorlin_changelog_head MATCHES "^${VORLIN_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with an entry for version ${PROJECT_VERSION}")
endif()
list(FILTER vorlin_changelog INCLUDE REGEX "^ -- ")
list(GET vorlin_changelog 0 vorlin_changelog_trailer)
if(NOT vorlin_changelog_trailer MATCHES ", ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/changelog: no date in \"${vorlin_changelog_trailer}\"")
endif()
set(vorlin_day ${CMAKE_MATCH_1})
set(vorlin_year ${CMAKE_MATCH_3})
set(vorlin_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND vorlin_months ${CMAKE_MATCH_2} vorlin_month)
if(vorlin_month LESS 0)
  message(FATAL_ERROR "packaging/changelog: no month in \"${vorlin_changelog_trailer}\"")
endif()
math(EXPR vorlin_month "${vorlin_month} + 1")
string(REGEX REPLACE "^([0-9])$" "0\\1" vorlin_month ${vorlin_month})
string(REGEX REPLACE "^([0-9])$" "0\\1" vorlin_day ${vorlin_day})
set(VORLIN_RELEASE_DATE ${vorlin_year}-${vorlin_month}-${vorlin_day})

# Man pages and the changelog ship compressed, as Debian expects; -n keeps
# the name and time out of the gzip header so the package is reproducible.
set(vorlin_packaging_out ${CMAKE_BINARY_DIR}/packaging)
set(vorlin_man_pages vorlin-flash-uploader vorlin-flash-station)
if(TARGET vorlin-flash)
  list(APPEND vorlin_man_pages vorlin-flash)
endif()
set(vorlin_compressed)
foreach(page IN LISTS vorlin_man_pages)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${page}.1.in ${vorlin_packaging_out}/${page}.1 @ONLY)
  list(APPEND vorlin_compressed ${page}.1)
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${vorlin_packaging_out}/changelog COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/org.vorlin.flashuploader.metainfo.xml.in
  ${vorlin_packaging_out}/org.vorlin.flashuploader.metainfo.xml @ONLY)
list(APPEND vorlin_compressed changelog)
set(vorlin_compressed_outputs)
foreach(name IN LISTS vorlin_compressed)
  add_custom_command(OUTPUT ${vorlin_packaging_out}/${name}.gz
    COMMAND gzip -9 -n -c ${vorlin_packaging_out}/${name} > ${vorlin_packaging_out}/${name}.gz
    DEPENDS ${vorlin_packaging_out}/${name}
    VERBATIM)
  list(APPEND vorlin_compressed_outputs ${vorlin_packaging_out}/${name}.gz)
endforeach()
add_custom_target(vorlin-packaging-files ALL DEPENDS ${vorlin_compressed_outputs})

install(TARGETS vorlin-flash-uploader vorlin-flash-station RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vorlin-flash)
  install(TARGETS vorlin-flash RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The server as systemd user units, started by its socket.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/vorlin-flash.service.in ${vorlin_packaging_out}/vorlin-flash.service @ONLY)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/vorlin-flash.socket ${vorlin_packaging_out}/vorlin-flash.service
    DESTINATION lib/systemd/user)
endif()
# Loaded with dlopen only, so it needs no execute bit.
install(TARGETS zendra-sim
  LIBRARY DESTINATION ${VORLIN_INSTALL_PRIVATE_LIBDIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/vorlin-flash-uploader.desktop ${CMAKE_CURRENT_LIST_DIR}/vorlin-flash-station.desktop
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/vorlin-flash-uploader.svg
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
install(FILES ${vorlin_packaging_out}/org.vorlin.flashuploader.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
foreach(page IN LISTS vorlin_man_pages)
  install(FILES ${vorlin_packaging_out}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${vorlin_packaging_out}/changelog.gz
  DESTINATION ${VORLIN_DOCDIR})
# What the engines labs run load from here: the Ansible collection where
# Ansible looks for the system's collections, and the labgrid driver in the
# package's own folder, where an environment file's imports: names its path
# (on Python's path it would make the program package a Python package,
# depending on python3 for the sake of one optional file).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/contrib/ansible/ansible_collections/vorlin/flash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/ansible/collections/ansible_collections/vorlin
  PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/contrib/labgrid/vorlin_labgrid.py
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/${VORLIN_PACKAGE_NAME}/labgrid)

# libvorlin on the system's library path (multiarch under /usr, as Debian
# has it), its header under vorlin/, and a pkg-config file written when it is
# installed, so it names the prefix it went to (a package's /usr, a test's
# temporary folder).
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(VORLIN_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(VORLIN_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
install(TARGETS vorlin
  LIBRARY DESTINATION ${VORLIN_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/api/vorlin/vorlin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlin COMPONENT dev)
# The header and this page are the whole of what a library user reads.
install(FILES ${CMAKE_SOURCE_DIR}/docs/json-schema.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvorlin-dev
  COMPONENT dev)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(VORLIN_INSTALL_LIBDIR \"${VORLIN_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VORLIN_API_VERSION \"${VORLIN_API_VERSION}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/api/vorlin.pc.in\" \"${vorlin_packaging_out}/vorlin.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VORLIN_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"${vorlin_packaging_out}/vorlin.pc\")"
  COMPONENT dev)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/libvorlin1.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME libvorlin1 COMPONENT library)
foreach(component_package IN ITEMS library:libvorlin1 dev:libvorlin-dev)
  string(REPLACE ":" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${vorlin_packaging_out}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VORLIN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vorlin Flash Uploader maintainers")
set(VORLIN_PACKAGE_MAINTAINER "Vorlin Flash Uploader maintainers <maintainers@vorlin.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORLIN_PACKAGE_MAINTAINER})
# One .deb per component. Each package's description is its own summary line
# and text (CPACK_PACKAGE_DESCRIPTION_SUMMARY would head every package's).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program library dev)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${VORLIN_PACKAGE_NAME})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvorlin1)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvorlin-dev)
# Lines of the extended description stay within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Vorlin Flash Uploader writes any file, as raw bytes, into the 512 KiB flash\n"
    "of an FPGA board through the board-access library, and reads the flash back\n"
    "into files. It erases only the sectors a range touches and carries a\n"
    "read-timing analysis for bench work.\n"
    "\n"
    "The package holds the desktop program")
if(TARGET vorlin-flash)
  list(APPEND CPACK_PACKAGE_DESCRIPTION ", the command line vorlin-flash for\n"
    "scripts, test rigs and headless benches,")
endif()
list(APPEND CPACK_PACKAGE_DESCRIPTION " and a simulated board library\n"
  "for trying the tool without hardware.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "program and read the flash of FPGA boards\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "C library to program and read the flash of FPGA boards\n"
    "libvorlin runs the jobs of Vorlin Flash Uploader's command line (write,\n"
    "read, verify, erase, blank-check, recover, analyze, calibrate) from C and\n"
    "C++ programs: JSON requests in, JSON progress events and results out,\n"
    "several boards at once on one board thread, with the same board locks and\n"
    "write journals as the programs.")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "C library to program and read the flash of FPGA boards (development files)\n"
    "The header vorlin/vorlin.h, which documents every function, the JSON\n"
    "schema page of requests, events and results, the link name and the\n"
    "pkg-config file (pkg-config --cflags --libs vorlin) for building programs\n"
    "against libvorlin.")
string(REPLACE ";" "" CPACK_DEBIAN_LIBRARY_DESCRIPTION "${CPACK_DEBIAN_LIBRARY_DESCRIPTION}")
string(REPLACE ";" "" CPACK_DEBIAN_DEV_DESCRIPTION "${CPACK_DEBIAN_DEV_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies come from dpkg-shlibdeps, never typed by hand. The one
# exception is what no linker sees: Qt loads its platform plugins at run time,
# and without them the window program cannot open a window at all (the
# plugins come only as a recommendation of the Gui library otherwise). The
# other is the font the delay map is drawn in, looked up by name at run time;
# without it the map is refused.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-dejavu-core")
# The engines the contrib/ parts plug into, for those who run them.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS "ansible-core | ansible, python3-labgrid, prometheus-node-exporter")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "")
# The development files go with the library of the very same build.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "")
set(CPACK_COMPONENT_DEV_DEPENDS library)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The library's shlibs, its symbols file (the interface as it must stay, see
# packaging/libvorlin1.symbols) and the ldconfig trigger that refreshes the
# loader's cache when it comes or goes.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
configure_file(${CMAKE_CURRENT_LIST_DIR}/libvorlin1.symbols ${vorlin_packaging_out}/libvorlin1/symbols COPYONLY)
file(WRITE ${vorlin_packaging_out}/libvorlin1/triggers "activate-noawait ldconfig\n")
# <name>_<version>_<arch>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${VORLIN_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
# The shared folder of the boards' locks and pending-journal markers is made
# by the postinst (the sticky bit is beyond an install rule) and goes with a
# purge.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${vorlin_packaging_out}/libvorlin1/symbols
    ${vorlin_packaging_out}/libvorlin1/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

# The package test builds the .deb into a folder of its own, unpacks it and
# runs what it holds.
if(VORLIN_SANITIZE)
  # Sanitizer builds are for finding faults, not for shipping: a .deb of them
  # would depend on the sanitizer runtimes and say nothing about the real one.
  add_test(NAME package.deb
    COMMAND sh -c "echo 'skipped: the package is built from the normal build, not the sanitizer build'; exit 77")
else()
  if(TARGET vorlin-flash)
    set(vorlin_have_cli 1)
  else()
    set(vorlin_have_cli 0)
  endif()
  add_test(NAME package.deb
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package-deb.sh
            ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}/CPackConfig.cmake
            ${VORLIN_PACKAGE_NAME} ${PROJECT_VERSION} ${VORLIN_INSTALL_PRIVATE_LIBDIR} ${vorlin_have_cli}
            ${VORLIN_INSTALL_LIBDIR})
endif()
set_tests_properties(package.deb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
