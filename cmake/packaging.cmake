# What `cmake --install` puts where, and the Debian package that CPack builds from it:
#   cmake --build build && (cd build && cpack -G DEB)
include(GNUInstallDirs)

install(TARGETS drovantis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The Python programs as Debian installs them (dh_python3 does the same): run by the system's
# python3, which finds the tools' package in DROVANTIS_PYTHON_DIR; the source tree's copies
# keep "#!/usr/bin/env python3".
set(DROVANTIS_PYTHON "/usr/bin/python3" CACHE FILEPATH "the python3 that the installed tools run with")
function(drovantis_python_program source name destination)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REGEX REPLACE "^#![^\n]*" "#!${DROVANTIS_PYTHON}" text "${text}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/installed-programs/${destination}/${name} "${text}")
  install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/installed-programs/${destination}/${name} DESTINATION ${destination})
endfunction()
drovantis_python_program(${PROJECT_SOURCE_DIR}/tools/drovantis-fleet drovantis-fleet ${CMAKE_INSTALL_BINDIR})
drovantis_python_program(${PROJECT_SOURCE_DIR}/tools/drovantis-plot-chunks drovantis-plot-chunks ${CMAKE_INSTALL_BINDIR})
# The tools' Python package (pyproject.toml: the record reader, the gnuplot helper and the
# fleet report's package), where Debian keeps a package's modules for every python3:
# /usr/lib/python3/dist-packages. drovantis-fleet and drovantis-plot-chunks above run
# drovantis.cli:run and drovantis_plot_chunks:main from there, the entry points pyproject.toml
# names; the reader reads the record's schema from
# <datadir>/drovantis (below).
set(DROVANTIS_PYTHON_DIR "lib/python3/dist-packages" CACHE STRING
    "where the tools' Python modules are installed, under the prefix")
install(FILES ${PROJECT_SOURCE_DIR}/tools/drovantis_records.py ${PROJECT_SOURCE_DIR}/tools/drovantis_gnuplot.py
              ${PROJECT_SOURCE_DIR}/tools/drovantis_plot_chunks.py
        DESTINATION ${DROVANTIS_PYTHON_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/drovantis DESTINATION ${DROVANTIS_PYTHON_DIR}
        FILES_MATCHING PATTERN "*.py" PATTERN "*.html" PATTERN "__pycache__" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/docs/drovantis.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/drovantis-fleet.1)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/drovantis-fleet.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/record.schema.json ${PROJECT_SOURCE_DIR}/docs/fleet-limits.schema.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/drovantis)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/slurm/drovantis.sbatch DESTINATION ${CMAKE_INSTALL_DATADIR}/drovantis/slurm)
drovantis_python_program(${PROJECT_SOURCE_DIR}/contrib/slurm/drovantis-healthcheck drovantis-healthcheck
                         ${CMAKE_INSTALL_DATADIR}/drovantis/slurm)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/slurm/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/drovantis/slurm)
# The health check on PATH too, for a prolog or a hand run; slurm.conf may name either copy
# (each finds the reader from where it is installed).
drovantis_python_program(${PROJECT_SOURCE_DIR}/contrib/slurm/drovantis-healthcheck drovantis-healthcheck
                         ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/drovantis-healthcheck.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# The health check's state folder, where it remembers the node's cards: the package's
# (/usr) makes /var/lib/drovantis, root's and mode 755; an install under another prefix
# leaves /var alone, and the check makes the folder on its first run.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}/var/lib/drovantis")
  endif()
]])
# The Slurm job tried on one machine, the alert rules and the dashboard: for a site to copy.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/slurm/try-one-node.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/drovantis/slurm)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/prometheus/drovantis-alerts.yml
              ${PROJECT_SOURCE_DIR}/contrib/prometheus/drovantis-alerts.test.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/drovantis/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/grafana/drovantis-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/drovantis/grafana)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drovantis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "drovantis developers <drovantis@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "benchmark of how fast an OpenCL device writes its own global memory")
set(CPACK_PACKAGE_DESCRIPTION "drovantis fills an OpenCL device's global memory with equal buffers, times\n\
a one-line kernel's writes on each with the device's own event timers, and checks\n\
what it wrote. It can write a JSON Lines record of each run; drovantis-fleet\n\
reports on the records of many devices, a Slurm job runs it on a cluster, and\n\
drovantis-healthcheck drains a node whose device memory is faulty.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
# One entry per dependency. dpkg-shlibdeps names the packages of the libraries the binary
# links (libboost-program-options1.74.0 on Debian 12, libc6, libstdc++6), but would name the
# ICD loader in one alternative group per OpenCL version its symbols come from: the loader
# is left out of its list (-x) and named once here, with the alternative of any package
# that provides it. python3 runs drovantis-fleet and drovantis-plot-chunks, gnuplot draws
# their charts. This runs when cpack packages (the binary exists then).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ocl-icd-libopencl1 | libopencl1, python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pocl-opencl-icd | opencl-icd, gnuplot-nox | gnuplot")
# The Slurm job and health check need slurm-client; try-one-node.sh a whole Slurm of its own;
# the alert rules a Prometheus (whose promtool runs their tests).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "slurm-client, slurmctld, slurmd, munge, prometheus")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackDebianDepends.cmake CONTENT [[
if(CPACK_GENERATOR STREQUAL "DEB")
  set(work "${CPACK_PACKAGE_DIRECTORY}/_CPack_shlibdeps")
  file(MAKE_DIRECTORY "${work}/debian")
  file(WRITE "${work}/debian/control" "Source: drovantis

Package: drovantis
Architecture: any
")
  execute_process(COMMAND dpkg-shlibdeps -O -xocl-icd-libopencl1 "$<TARGET_FILE:drovantis>"
                  WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE found ERROR_VARIABLE complaint RESULT_VARIABLE status)
  file(REMOVE_RECURSE "${work}")
  if(status EQUAL 0 AND found MATCHES "shlibs:Depends=([^
]+)")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  else()
    message(FATAL_ERROR "dpkg-shlibdeps could not name the libraries' packages: ${complaint}")
  endif()
endif()
]])
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackDebianDepends.cmake)
include(CPack)
