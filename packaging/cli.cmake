# corvane-cli as installed: the program, its manual page and its bash
# completion, the last two written at build time by corvane-cli-doc from the
# table its --help is made from.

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
