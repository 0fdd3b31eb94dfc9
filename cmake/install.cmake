# The installed layout: cmake --install build --prefix /opt/kxappsvr lays a
# ready installation folder.
#   bin/kxappsvr, bin/kxskctrl    the programs
#   kx_appsvr.conf, config/       configuration (kept across installs)
#   docroot/                      the static document folder (a welcome page)
#   docs/                         the configuration and program guides
#   core/<code>/                  the database platforms' shipped files
#   logs/                         the service's log file

install(TARGETS kxappsvr kxskctrl RUNTIME DESTINATION bin)

# The administrator's configuration is never overwritten: when the installed
# file differs from the shipped one, the shipped one goes beside it with the
# suffix ".dist", as Debian's packages do with conffiles.
install(CODE "include(\"${CMAKE_CURRENT_LIST_DIR}/conffile.cmake\")")
function(kx_install_conffile source destination)
  install(CODE "kx_conffile(\"${source}\" \"${destination}\")")
endfunction()

kx_install_conffile(${CMAKE_SOURCE_DIR}/installer/kx_appsvr.conf kx_appsvr.conf)
install(DIRECTORY DESTINATION config)
install(DIRECTORY DESTINATION logs)
# The installation's own welcome page: the example's folders are working
# files of `make run`.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/installer/docroot/ DESTINATION docroot)
install(FILES ${CMAKE_SOURCE_DIR}/docs/configuration.md ${CMAKE_SOURCE_DIR}/docs/database-programs.md
        DESTINATION docs)
# Each platform's folder, once the source tree has them (the demo program is
# the example's own).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/example/core/ DESTINATION core OPTIONAL PATTERN demo EXCLUDE)
