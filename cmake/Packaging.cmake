# Debian packages built with CPack (`./run package`):
#   libtavoquicclientlib1     the shared library (named after its SOVERSION)
#   libtavoquicclientlib-dev  its headers (C++ and C), CMake package and pkg-config file
#   tavoquic-tools            the reference server and the demo host
# Dependencies on Debian's runtime packages (ngtcp2, GnuTLS, the C++ runtime)
# are read off the binaries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavoquicclientlib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library that streams data to a server over QUIC")
set(CPACK_PACKAGE_CONTACT "TavoQuicClientLib developers <tavoquic-dev@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools need the library of the first package, which is not installed
# while they are packaged.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "The shared library TavoQuicClientLib: QUIC streams for players, Kinect rigs and CG renderers")
# The number is the SOVERSION, which is the C interface's ABI number
# (TAVOQUIC_ABI_VERSION in tavoquic.h).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtavoquicclientlib${TAVO_ABI_VERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file for packages built against it, and the ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Headers (TavoQuicClient.h for C++, tavoquic.h for C), CMake package and pkg-config file for building hosts against TavoQuicClientLib")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtavoquicclientlib-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)

set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "tavo_server, the QUIC reference server, and tavo_demo, the demo host")
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavoquic-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)

include(CPack)
