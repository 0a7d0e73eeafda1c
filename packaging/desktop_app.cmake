# Included from CMakeLists.txt when the desktop application is built.

include(GNUInstallDirs)

set(APP_ID com.corvane.app)
set(ICON_SVG ${CMAKE_CURRENT_SOURCE_DIR}/icons/${APP_ID}.svg)
set(ICON_SIZES 32 128 256)

find_program(RSVG_CONVERT rsvg-convert)
if(NOT RSVG_CONVERT)
  message(FATAL_ERROR "Rendering the application icon needs rsvg-convert: on Debian install "
    "librsvg2-bin, or configure with -DCORVANE_BUILD_SHELL=OFF to build only the core.")
endif()

# The PNG renders, one per size.
set(ICON_RENDERS "")
foreach(size ${ICON_SIZES})
  set(render ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}/${APP_ID}.png)
  add_custom_command(OUTPUT ${render}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --format=png
      --output=${render} ${ICON_SVG}
    DEPENDS ${ICON_SVG}
    COMMENT "Rendering the ${size} px application icon"
    VERBATIM)
  list(APPEND ICON_RENDERS ${render})
  set(ICON_RENDER_${size} ${render})
endforeach()

# The window icon: the 32 px render as pixels in a header. The shell links
# corvane_app_icon and includes "app_icon_rgba.hpp".
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(corvane-icon-header icon_header.cpp)
target_link_libraries(corvane-icon-header PRIVATE PkgConfig::GDK_PIXBUF)

set(ICON_HEADER_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(ICON_HEADER ${ICON_HEADER_DIR}/app_icon_rgba.hpp)
add_custom_command(OUTPUT ${ICON_HEADER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ICON_HEADER_DIR}
  COMMAND corvane-icon-header ${ICON_RENDER_32} ${ICON_HEADER}
  DEPENDS corvane-icon-header ${ICON_RENDER_32}
  COMMENT "Building the window icon into a header"
  VERBATIM)
add_custom_target(corvane_icons ALL DEPENDS ${ICON_RENDERS} ${ICON_HEADER})

add_library(corvane_app_icon INTERFACE)
target_include_directories(corvane_app_icon INTERFACE ${ICON_HEADER_DIR})
# Followed by whatever links corvane_app_icon: the header exists before it compiles.
add_dependencies(corvane_app_icon corvane_icons)

# Install: the program, its desktop entry, its icons and its metainfo.
install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
set(HICOLOR ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(size ${ICON_SIZES})
  install(FILES ${ICON_RENDER_${size}} DESTINATION ${HICOLOR}/${size}x${size}/apps)
endforeach()
# The double-resolution 128 px icon is the 256 px render.
install(FILES ${ICON_RENDER_256} DESTINATION ${HICOLOR}/128x128@2/apps)
install(FILES ${ICON_SVG} DESTINATION ${HICOLOR}/scalable/apps)

# The Debian package: cpack -G DEB in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvane maintainers <maintainers@corvane.app>" CACHE STRING
  "Maintainer named in the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Find the AI models and caches on your disk and win back the space")
# The extended description; the summary above becomes its first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Corvane finds the AI models and AI-tool caches on your disk (Ollama,
LM Studio, the Hugging Face hub cache, ComfyUI, Whisper, coding-assistant
caches, folders you add, loose model files) and shows each with its exact
size. Move models to the desktop trash with one-step restore, move them to
another drive with links left behind, or export a Markdown report.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://corvane.app)
# Depends: the libraries the executable links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opening links and files goes through xdg-open first.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
