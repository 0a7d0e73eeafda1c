# Included from CMakeLists.txt when the desktop application is built. All of
# it installs as the component "app", the corvane package.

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
install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
# corvane-cli runs it after a scheduled tidy that moved or trashed anything;
# it looks for it at ../libexec/corvane from its own folder.
install(TARGETS corvane-notify RUNTIME DESTINATION libexec/corvane COMPONENT app)
install(FILES ${APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)
install(FILES ${APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT app)
set(HICOLOR ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(size ${ICON_SIZES})
  install(FILES ${ICON_RENDER_${size}} DESTINATION ${HICOLOR}/${size}x${size}/apps COMPONENT app)
endforeach()
# The double-resolution 128 px icon is the 256 px render.
install(FILES ${ICON_RENDER_256} DESTINATION ${HICOLOR}/128x128@2/apps COMPONENT app)
install(FILES ${ICON_SVG} DESTINATION ${HICOLOR}/scalable/apps COMPONENT app)
