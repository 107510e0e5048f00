# The Debian package: "cpack -G DEB" in a build directory packs what
# "cmake --install" installs, under /usr. The manual pages are compressed in the
# staging tree as Debian policy wants (compress-man-pages.cmake), and the
# dependencies are found by dpkg-shlibdeps from the programs themselves: the C
# and C++ runtime, nothing else.
set(CPACK_PACKAGE_NAME "mirvane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "mirvane maintainers <mirvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GIF pictures packed into smaller JPEG or hybrid files, and back")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "mirvane")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The summary above is the synopsis line; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "mirvane packs GIF pictures into smaller files: blocks of 16 x 8 pixels with
few colours go to a GIF stream, all others to a JPEG stream, and a picture
with both kinds of block becomes a hybrid file. dexolan turns those files,
and ordinary JPEG and GIF files, back into GIF pictures. zelinfo describes
hybrid, JPEG and GIF files and draws a hybrid file's block map.")

set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/compress-man-pages.cmake")
include(CPack)
