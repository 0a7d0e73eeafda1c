# corvane-cli as installed: the program, its manual page and its bash
# completion, the last two written at build time by corvane-cli-doc from the
# table its --help is made from, and the systemd user timer that runs
# "corvane-cli tidy --scheduled" weekly once the user enables it.

set(CLI_DOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/cli)
set(CLI_MAN_PAGE ${CLI_DOC_DIR}/corvane-cli.1.gz)
set(CLI_COMPLETION ${CLI_DOC_DIR}/corvane-cli.bash)

find_program(GZIP gzip REQUIRED)
# gzip -n: no name or time stamp inside, so the same sources give the same bytes.
add_custom_command(OUTPUT ${CLI_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CLI_DOC_DIR}
  COMMAND corvane-cli-doc man ${PROJECT_VERSION} ${CLI_DOC_DIR}/corvane-cli.1
  COMMAND ${GZIP} -9nf ${CLI_DOC_DIR}/corvane-cli.1
  DEPENDS corvane-cli-doc
  COMMENT "Writing the corvane-cli manual page"
  VERBATIM)
add_custom_command(OUTPUT ${CLI_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CLI_DOC_DIR}
  COMMAND corvane-cli-doc completion ${CLI_COMPLETION}
  DEPENDS corvane-cli-doc
  COMMENT "Writing the corvane-cli bash completion"
  VERBATIM)
add_custom_target(corvane_cli_docs ALL DEPENDS ${CLI_MAN_PAGE} ${CLI_COMPLETION})

install(TARGETS corvane-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(FILES ${CLI_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
install(FILES ${CLI_COMPLETION} RENAME corvane-cli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)

# The user timer and its service; no package step enables them. The
# service names the program where this install puts it, so its path is
# filled in at install time (a package installs into /usr whatever the
# build was configured for).
set(CLI_SYSTEMD_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/systemd)
install(FILES ${CLI_SYSTEMD_SOURCE}/corvane-tidy.timer
  DESTINATION lib/systemd/user COMPONENT cli)
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
  file(MAKE_DIRECTORY \"\${unit_dir}\")
  configure_file(\"${CLI_SYSTEMD_SOURCE}/corvane-tidy.service.in\"
    \"\${unit_dir}/corvane-tidy.service\" @ONLY)
  message(STATUS \"Installing: \${unit_dir}/corvane-tidy.service\")
" COMPONENT cli)
