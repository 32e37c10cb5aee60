# The Debian package: `cpack -G DEB` in the build tree makes
# brepl_<version>_<arch>.deb with the stripped binary, the compressed manual
# page, the copyright file and a changelog, and a dependency on the C
# library computed by dpkg-shlibdeps (the C++ runtime is linked in).
set(CPACK_PACKAGE_NAME brepl)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the brepl authors")
set(CPACK_PACKAGE_CONTACT "brepl authors <brepl@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "search files for a byte string and replace it")
set(CPACK_PACKAGE_DESCRIPTION
    "brepl searches files for a byte string and, on request, replaces every\n\
occurrence with another byte string. It is binary-safe: both strings may\n\
hold any byte value, written on the command line in a colon escape\n\
notation. It counts matches per file, prints each match's offset with\n\
its context or a hex dump, rewrites one file into another or any number\n\
of files in place through temporary files, and filters a stream.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# Directories 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_BREPL_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/stage.cmake")
set(CPACK_GENERATOR DEB)
include(CPack)
