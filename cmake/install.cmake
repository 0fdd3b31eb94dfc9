# The installed layout: cmake --install build --prefix /opt/kxappsvr lays a
# ready installation folder.
#   bin/kxappsvr, bin/kxskctrl    the programs
#   kx_appsvr.conf, config/       configuration (kept across installs)
#   docroot/                      the static document folder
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
install(DIRECTORY ${CMAKE_SOURCE_DIR}/example/docroot/ DESTINATION docroot)
# Each platform's folder, once the source tree has them.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/example/core/ DESTINATION core OPTIONAL)
