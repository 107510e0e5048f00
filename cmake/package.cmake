# The Debian packages: "cpack -G DEB" in a build directory packs what
# "cmake --install" installs, under /usr, one package per component:
#   mirvane     the three programs and their pages (component programs)
#   libzel1     the shared library libzel.so.1 (component library)
#   libzel-dev  its header, the libzel.so link, zel.pc, the CMake package and
#               the page zel(3) (component development)
# The manual pages are compressed in the staging tree as Debian policy wants
# (compress-man-pages.cmake), and the dependencies are found by dpkg-shlibdeps
# from the programs and the library themselves: the C and C++ runtime, nothing
# else. libzel1 carries a shlibs file and runs ldconfig when installed and removed.
# Each package's description starts with its synopsis line (no summary for all
# of them, which CPack would put before each).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_NAME "mirvane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "mirvane maintainers <mirvane@localhost>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "mirvane")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs library development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME "mirvane")
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
    "GIF pictures packed into smaller JPEG or hybrid files, and back
mirvane packs GIF pictures into smaller files: blocks of 16 x 8 pixels with
few colours go to a GIF stream, all others to a JPEG stream, and a picture
with both kinds of block becomes a hybrid file. dexolan turns those files,
and ordinary JPEG and GIF files, back into GIF pictures. zelinfo describes
hybrid, JPEG and GIF files and draws a hybrid file's block map.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME "libzel1")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "library for hybrid GIF+JPEG pictures (zel1 files)
libzel reads the hybrid files mirvane makes, and plain JPEG and GIF files,
from memory: their kind and size from the header alone, the picture in true
colour (every flat block exactly as its GIF stream holds it, every busy block
as the JPEG decoder gives it), band by band if asked; and it packs and
unpacks pictures byte for byte as mirvane and dexolan do.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libzel-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libzel1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "library for hybrid GIF+JPEG pictures (zel1 files) - development files
The header zel.h, the link libzel.so, the pkg-config file zel.pc, the CMake
package (find_package(zel CONFIG), target zel::zel) and the manual page
zel(3), for building programs that read hybrid files with libzel.")

# ---- Qt and Python: hybrid files in Qt 5 programs and in Pillow ----
#   qt5-image-formats-plugin-zel  the Qt image-format plugin kimg_zel.so in Qt's
#                 imageformats directory (component qtplugin), named as Debian
#                 names a Qt 5 plugin of one format; its Qt dependencies from
#                 dpkg-shlibdeps, which finds libzel.so.1 in the build directory
#   python3-zel-pillow  the Pillow plugin zel_pillow.py in
#                 /usr/lib/python3/dist-packages (component pillow), byte-compiled
#                 when installed and cleaned when removed, as Debian's Python
#                 packages are
if(TARGET kimg_zel)
  list(APPEND CPACK_COMPONENTS_ALL qtplugin)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  set(CPACK_DEBIAN_QTPLUGIN_PACKAGE_NAME "qt5-image-formats-plugin-zel")
  set(CPACK_DEBIAN_QTPLUGIN_PACKAGE_SECTION "libs")
  set(CPACK_DEBIAN_QTPLUGIN_PACKAGE_DEPENDS "libzel1 (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_QTPLUGIN_DESCRIPTION
      "Qt 5 image format plugin for hybrid GIF+JPEG pictures (zel1 files)
Lets every program that reads pictures through Qt 5 (Gwenview, Dolphin's
previews, any QImageReader) show the hybrid files mirvane makes, whatever
they are named (mirvane names them .JPG), through libzel: in true colour,
their size read from the header alone. Plain JPEG and GIF files stay with
Qt's own plugins.")
endif()
list(APPEND CPACK_COMPONENTS_ALL pillow)
set(CPACK_DEBIAN_PILLOW_PACKAGE_NAME "python3-zel-pillow")
set(CPACK_DEBIAN_PILLOW_PACKAGE_SECTION "python")
set(CPACK_DEBIAN_PILLOW_PACKAGE_ARCHITECTURE "all")
set(CPACK_DEBIAN_PILLOW_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PILLOW_PACKAGE_DEPENDS "python3:any, python3-pil, libzel1 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PILLOW_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/hosts/python/postinst;${PROJECT_SOURCE_DIR}/hosts/python/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PILLOW_DESCRIPTION
    "Pillow plugin for hybrid GIF+JPEG pictures (zel1 files)
After import zel_pillow, Pillow's Image.open reads the hybrid files
mirvane makes, whatever they are named (mirvane names them .JPG): their
size from the header alone, the picture in true colour when loaded, a
damaged file as an OSError with libzel's message. A Python module over
libzel through ctypes.")
# ---- The desktop's GdkPixbuf loader ----
# gdk-pixbuf-loader-zel (component gdk-pixbuf-loader, where the loader is built):
# the loader io-zel.so in gdk-pixbuf's loaders folder, the MIME type in
# /usr/share/mime/packages and the thumbnailer entry in /usr/share/thumbnailers.
# No maintainer scripts: libgdk-pixbuf-2.0-0 and shared-mime-info watch those
# folders with dpkg triggers and refresh the loaders cache and the MIME database
# themselves when a package puts files there or takes them away. dpkg-shlibdeps
# finds gdk-pixbuf's and GLib's packages, and libzel.so.1 in this build (it has
# no package to ask yet): libzel1 is named here.
if(TARGET io-zel)
  list(APPEND CPACK_COMPONENTS_ALL gdk-pixbuf-loader)
  set(CPACK_DEBIAN_GDK-PIXBUF-LOADER_PACKAGE_NAME "gdk-pixbuf-loader-zel")
  set(CPACK_DEBIAN_GDK-PIXBUF-LOADER_PACKAGE_DEPENDS "libzel1 (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}")
  set(CPACK_DEBIAN_GDK-PIXBUF-LOADER_PACKAGE_RECOMMENDS "shared-mime-info")
  set(CPACK_DEBIAN_GDK-PIXBUF-LOADER_DESCRIPTION
      "GdkPixbuf loader for hybrid GIF+JPEG pictures (zel1 files)
Lets every GdkPixbuf program show the hybrid files mirvane makes, whatever
their name: image viewers (Eye of GNOME, Ristretto, Geeqie, gThumb), GTK
programs and their file dialogs, and the file managers' thumbnails through
gdk-pixbuf-thumbnailer. Includes the MIME type image/x-zel, known by the
file's first bytes, and a thumbnailer entry for it.")
endif()

set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/compress-man-pages.cmake")
include(CPack)
