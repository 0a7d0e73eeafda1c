# The Debian packages: cpack -G DEB in the build folder makes one per
# component, corvane-cli always and corvane when the shell is built. corvane
# depends on corvane-cli (same version); corvane-cli's Depends name only what
# its executable links, which is no GTK, WebKit or libsoup.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvane maintainers <maintainers@corvane.app>" CACHE STRING
  "Maintainer named in the Debian package")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
if(TARGET corvane)
  list(APPEND CPACK_COMPONENTS_ALL app)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://corvane.app)
# Depends: the libraries each package's executables link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# Each description's first line is the package's summary.
set(CPACK_DEBIAN_CLI_PACKAGE_NAME corvane-cli)
set(CPACK_DEBIAN_CLI_DESCRIPTION
"Find the AI models and caches on your disk from a terminal
corvane-cli finds the AI models and AI-tool caches on your disk (Ollama,
LM Studio, the Hugging Face hub cache, ComfyUI, Whisper, coding-assistant
caches, folders you add, loose model files) and lists each with its exact
size. Move models to the desktop trash with one-step restore, move them to
another drive with links left behind, or write a Markdown report. It needs
no display, so it works over SSH on a headless machine.")

set(CPACK_DEBIAN_APP_PACKAGE_NAME corvane)
set(CPACK_DEBIAN_APP_DESCRIPTION
"Find the AI models and caches on your disk and win back the space
Corvane finds the AI models and AI-tool caches on your disk (Ollama,
LM Studio, the Hugging Face hub cache, ComfyUI, Whisper, coding-assistant
caches, folders you add, loose model files) and shows each with its exact
size. Move models to the desktop trash with one-step restore, move them to
another drive with links left behind, or export a Markdown report.")
# Opening links and files goes through xdg-open first.
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_COMPONENT_APP_DEPENDS cli)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
include(CPack)
