# What `cmake --install` puts where, and the Debian package that `cpack` makes of the same
# install tree (keyferry_<version>_<arch>.deb in the build directory). The package installs
# under /usr, `cmake --install` under CMAKE_INSTALL_PREFIX (/usr/local by default). Anything
# installed here goes into the package too.

include(GNUInstallDirs)

install(TARGETS keyferry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The helper program, where keyferry looks for it: lib/keyferry beside its bin directory.
install(TARGETS keyferry-helper RUNTIME DESTINATION ${KEYFERRY_HELPER_DIR})

# The manual page and the changelog go in gzipped, without name and time stamp in the gzip
# header (-n) so that the package does not change from one build to the next.
set(KEYFERRY_GZ_DIR ${CMAKE_BINARY_DIR}/gz)
foreach(doc man/keyferry.1 packaging/changelog)
  get_filename_component(name ${doc} NAME)
  add_custom_command(OUTPUT ${KEYFERRY_GZ_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KEYFERRY_GZ_DIR}
    COMMAND gzip -n9 -c ${CMAKE_SOURCE_DIR}/${doc} > ${KEYFERRY_GZ_DIR}/${name}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/${doc}
    COMMENT "Compressing ${doc}")
  list(APPEND KEYFERRY_GZ_FILES ${KEYFERRY_GZ_DIR}/${name}.gz)
endforeach()
add_custom_target(keyferry_gz_docs ALL DEPENDS ${KEYFERRY_GZ_FILES})
install(FILES ${KEYFERRY_GZ_DIR}/keyferry.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${KEYFERRY_GZ_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Shell completion, where each shell looks without being told. zsh on Debian searches
# /usr/share/zsh/vendor-completions for the distribution's packages and
# /usr/local/share/zsh/site-functions for local installs, so the folder is chosen when the
# install runs (cpack installs with the prefix /usr).
install(FILES completion/keyferry.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME keyferry)
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(KEYFERRY_ZSH_FUNCTIONS vendor-completions)
  else()
    set(KEYFERRY_ZSH_FUNCTIONS site-functions)
  endif()
]])
install(FILES completion/_keyferry DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/\${KEYFERRY_ZSH_FUNCTIONS}")
install(FILES completion/keyferry.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keyferry)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "keyferry developers <keyferry@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Generate TLS keys and CSRs and deploy certificates to web servers over SSH")
set(CPACK_PACKAGE_DESCRIPTION [[
keyferry looks after the TLS certificates of a few web servers from the
administrator's workstation. It keeps a catalogue of domain common names,
generates an RSA key and a certificate signing request for one of them with
the openssl program, and keeps the files in one directory per domain under
~/.config/openssl.

It deploys key, certificate and CA chain to a web server over SSH, to the hosts
of ~/.ssh/config: it backs up the files in place, uploads the new ones through
a temporary file and a move with sudo, runs the configuration test of httpd,
nginx or apache2, and reloads the server. Host keys must be known already, and
only the configured key is used to log in.

Completion for bash, zsh and fish is included.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies: the shared libraries the binary uses (dpkg-shlibdeps), and the openssl program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssl")
set(CPACK_STRIP_FILES ON)
include(CPack)
