# Run by CPack after the install into its staging tree and before the
# package is made: brings the tree to what a Debian package holds. The
# manual page is compressed as Debian wants it (no name or time stamp in
# the header, best compression), and the copyright and changelog files go
# to the package's documentation directory.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(NOT EXISTS "${root}/usr/bin/brepl")
  message(FATAL_ERROR "no staged package tree in ${root}")
endif()
set(doc "${root}/usr/share/doc/brepl")
file(MAKE_DIRECTORY "${doc}")
file(COPY "${CPACK_BREPL_PACKAGING_DIR}/copyright" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND gzip -n -9 -c "${CPACK_BREPL_PACKAGING_DIR}/changelog"
                OUTPUT_FILE "${doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
file(GLOB pages "${root}/usr/share/man/man1/*.1")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -n -9 -f "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
