# What `cmake --install` puts where, and the Debian package that CPack builds from it:
#   cmake --build build && (cd build && cpack -G DEB)
include(GNUInstallDirs)

install(TARGETS drovantis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/drovantis-fleet DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/drovantis.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/record.schema.json DESTINATION ${CMAKE_INSTALL_DATADIR}/drovantis)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/slurm/drovantis.sbatch
        DESTINATION ${CMAKE_INSTALL_DATADIR}/drovantis/slurm)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/slurm/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/drovantis/slurm)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drovantis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "drovantis developers <drovantis@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "benchmark of how fast an OpenCL device writes its own global memory")
set(CPACK_PACKAGE_DESCRIPTION "drovantis fills an OpenCL device's global memory with equal buffers, times\n\
a one-line kernel's writes on each with the device's own event timers, and checks\n\
what it wrote. It can write a JSON Lines record of each run; drovantis-fleet\n\
reports on the records of many devices, and a Slurm job runs it on a cluster.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps names the packages of the libraries the binary links, by their versioned
# names (libboost-program-options1.74.0 on Debian 12, libc6, libstdc++6, the ICD loader);
# the loader is named here too, with the alternative of any other package that provides it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ocl-icd-libopencl1 | libopencl1, python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pocl-opencl-icd | opencl-icd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnuplot-nox, slurm-client")
include(CPack)
