# Debian packages by CPack: tavrolin (client agent), tavrolin-edgenode (the EdgeNode agent, in
# place of tavrolin), tavrolin-server and, once the desktop program exists, tavrolin-ui.
# `cmake --build --preset release --target packages` builds the programs and writes the .deb
# files to build/<preset>/packages.

file(STRINGS ${CMAKE_SOURCE_DIR}/VERSION TAV_PKG_VERSION LIMIT_COUNT 1)
file(STRINGS ${CMAKE_SOURCE_DIR}/BUILD TAV_PKG_BUILD LIMIT_COUNT 1)
string(STRIP "${TAV_PKG_VERSION}" TAV_PKG_VERSION)
string(STRIP "${TAV_PKG_BUILD}" TAV_PKG_BUILD)
set(TAV_PKG_CONTACT "Tavrolin Maintainers <packages@tavrolin.net>")
set(dist ${CMAKE_BINARY_DIR}/dist)

# The units come from the same code as `tavrolin install`.
add_executable(tavrolin-unitgen EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/packaging/unitgen.cpp)
target_link_libraries(tavrolin-unitgen PRIVATE tav_daemon tav_server tav_nodetype_client)
add_custom_command(OUTPUT ${dist}/tavrolin.service ${dist}/tavrolin-server.service
  COMMAND ${CMAKE_COMMAND} -E make_directory ${dist}
  COMMAND tavrolin-unitgen agent /usr/bin/tavrolin > ${dist}/tavrolin.service
  COMMAND tavrolin-unitgen server /usr/sbin/tavrolin-server > ${dist}/tavrolin-server.service
  DEPENDS tavrolin-unitgen
  COMMENT "Writing the service units")
set(dist_files ${dist}/tavrolin.service ${dist}/tavrolin-server.service)

# The hosts line edit of the maintainer scripts (add in postinst, remove in prerm).
add_executable(tavrolin-nsswitch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/packaging/nsswitch_edit.cpp)
target_link_libraries(tavrolin-nsswitch PRIVATE tav_names)

# Man pages, compressed as Debian wants them.
foreach(page tavrolin.1 tavrolin-server.8 tavrolin-ui.1)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/man/${page} ${dist}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${dist}/man/${page}.gz
    COMMAND gzip -9nf -k ${dist}/man/${page}
    DEPENDS ${dist}/man/${page} ${CMAKE_SOURCE_DIR}/packaging/man/${page})
  list(APPEND dist_files ${dist}/man/${page}.gz)
endforeach()

# Stripped copies of the programs, as Debian wants them (CPack strips install(TARGETS) only).
function(tav_stripped target)
  add_custom_command(OUTPUT ${dist}/bin/${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dist}/bin
    COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note --strip-unneeded
            -o ${dist}/bin/${target} $<TARGET_FILE:${target}>
    DEPENDS ${target})
  set_property(GLOBAL APPEND PROPERTY TAV_DIST_FILES ${dist}/bin/${target})
endfunction()

# tav_deb_docs(PACKAGE COMPONENT): copyright and changelog under /usr/share/doc/PACKAGE.
string(TIMESTAMP TAV_PKG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
function(tav_deb_docs package component)
  set(PACKAGE ${package})
  set(VERSION ${TAV_PKG_VERSION})
  set(BUILD ${TAV_PKG_BUILD})
  set(CONTACT ${TAV_PKG_CONTACT})
  set(DATE ${TAV_PKG_DATE})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${dist}/doc/${package}/changelog.Debian @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/copyright.in ${dist}/doc/${package}/copyright @ONLY)
  add_custom_command(OUTPUT ${dist}/doc/${package}/changelog.Debian.gz
    COMMAND gzip -9nf -k ${dist}/doc/${package}/changelog.Debian
    DEPENDS ${dist}/doc/${package}/changelog.Debian)
  set_property(GLOBAL APPEND PROPERTY TAV_DIST_FILES ${dist}/doc/${package}/changelog.Debian.gz)
  install(FILES ${dist}/doc/${package}/copyright ${dist}/doc/${package}/changelog.Debian.gz
    DESTINATION share/doc/${package} COMPONENT ${component})
endfunction()

# tav_deb_scripts(COMPONENT UNIT OPERATOR_GROUP PACKAGE): postinst, prerm and postrm for a unit.
# NSS_MODULE: yes when the package ships libnss_tavrolin and its hosts line edit (PACKAGE names
# it in the shlibs file).
function(tav_deb_scripts component unit group package)
  set(UNIT ${unit})
  set(OPERATOR_GROUP ${group})
  set(EDGE_NODE no)
  if(component STREQUAL "edgenode")
    set(EDGE_NODE yes)
  endif()
  set(NSS_MODULE ${group})
  foreach(script postinst prerm postrm)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in ${dist}/control/${component}/${script} @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  string(TOUPPER ${component} c)
  set(extra ${dist}/control/${component}/postinst ${dist}/control/${component}/prerm ${dist}/control/${component}/postrm)
  if(NSS_MODULE STREQUAL "yes")
    # The library cache learns of the NSS module in the libdir.
    configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/triggers ${dist}/control/${component}/triggers COPYONLY)
    set(PACKAGE ${package})
    configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/shlibs.in ${dist}/control/${component}/shlibs @ONLY)
    list(APPEND extra ${dist}/control/${component}/triggers ${dist}/control/${component}/shlibs)
  endif()
  set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA ${extra} PARENT_SCOPE)
endfunction()

# Bash completion for the command line, when the source tree has one.
file(GLOB_RECURSE tav_completion LIST_DIRECTORIES false
  ${CMAKE_SOURCE_DIR}/apps/*complet* ${CMAKE_SOURCE_DIR}/src/*complet* ${CMAKE_SOURCE_DIR}/scripts/*complet*
  ${CMAKE_SOURCE_DIR}/packaging/*complet* ${CMAKE_SOURCE_DIR}/completion/*.bash)

# The agent: one component per node type; both install /usr/bin/tavrolin.
foreach(variant agent edgenode)
  if(variant STREQUAL "agent")
    set(program tavrolin)
  else()
    set(program tavrolin-edgenode)
  endif()
  tav_stripped(${program})
  install(PROGRAMS ${dist}/bin/${program} DESTINATION bin RENAME tavrolin COMPONENT ${variant} EXCLUDE_FROM_ALL)
  # Mesh names for every program that uses the C library's resolver.
  install(FILES ${dist}/bin/nss_tavrolin DESTINATION lib/${CMAKE_LIBRARY_ARCHITECTURE}
    RENAME libnss_tavrolin.so.2 COMPONENT ${variant} EXCLUDE_FROM_ALL)
  install(PROGRAMS ${dist}/bin/tavrolin-nsswitch DESTINATION lib/tavrolin COMPONENT ${variant} EXCLUDE_FROM_ALL)
  install(FILES ${dist}/tavrolin.service DESTINATION /lib/systemd/system COMPONENT ${variant} EXCLUDE_FROM_ALL)
  install(FILES ${dist}/man/tavrolin.1.gz DESTINATION share/man/man1 COMPONENT ${variant} EXCLUDE_FROM_ALL)
  if(tav_completion)
    list(GET tav_completion 0 completion)
    install(FILES ${completion} DESTINATION share/bash-completion/completions RENAME tavrolin
      COMPONENT ${variant} EXCLUDE_FROM_ALL)
  endif()
endforeach()
tav_deb_docs(tavrolin agent)
tav_deb_docs(tavrolin-edgenode edgenode)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/tavrolin-edgenode.lintian-overrides
  DESTINATION share/lintian/overrides RENAME tavrolin-edgenode COMPONENT edgenode EXCLUDE_FROM_ALL)
tav_deb_scripts(agent tavrolin.service yes tavrolin)
tav_deb_scripts(edgenode tavrolin.service yes tavrolin-edgenode)

tav_stripped(tavrolin-server)
install(PROGRAMS ${dist}/bin/tavrolin-server DESTINATION sbin COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${dist}/tavrolin-server.service DESTINATION /lib/systemd/system COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${dist}/man/tavrolin-server.8.gz DESTINATION share/man/man8 COMPONENT server EXCLUDE_FROM_ALL)
tav_deb_docs(tavrolin-server server)
tav_deb_scripts(server tavrolin-server.service no tavrolin-server)

tav_stripped(tavrolin-nsswitch)
tav_stripped(nss_tavrolin)

set(tav_components agent edgenode server)
set(tav_programs tavrolin tavrolin-edgenode tavrolin-server nss_tavrolin tavrolin-nsswitch)
if(TARGET tavrolin-ui)
  tav_stripped(tavrolin-ui)
  install(PROGRAMS ${dist}/bin/tavrolin-ui DESTINATION bin COMPONENT ui EXCLUDE_FROM_ALL)
  install(FILES ${dist}/man/tavrolin-ui.1.gz DESTINATION share/man/man1 COMPONENT ui EXCLUDE_FROM_ALL)
  tav_deb_docs(tavrolin-ui ui)
  list(APPEND tav_components ui)
  list(APPEND tav_programs tavrolin-ui)
endif()

get_property(doc_files GLOBAL PROPERTY TAV_DIST_FILES)
add_custom_target(tav_dist DEPENDS ${dist_files} ${doc_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrolin)
set(CPACK_PACKAGE_VERSION ${TAV_PKG_VERSION})
set(CPACK_PACKAGE_CONTACT ${TAV_PKG_CONTACT})
set(CPACK_PACKAGE_VENDOR "Tavrolin")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${tav_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tavrolin.net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

set(agent_depends "wireguard-tools, iproute2, procps, nftables, sudo, passwd")
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME tavrolin)
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS ${agent_depends})
# Debian's kernels have WireGuard built in; elsewhere the agent falls back to wireguard-go.
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "wireguard-go")
set(CPACK_COMPONENT_AGENT_DESCRIPTION "WireGuard mesh agent and command line\n Joins this machine to a centrally managed WireGuard mesh: logs in to the\n configuration server, keeps the tunnel, its peers and routes in step and\n tracks which peers are online. Runs as the systemd service tavrolin.")

set(CPACK_DEBIAN_EDGENODE_PACKAGE_NAME tavrolin-edgenode)
set(CPACK_DEBIAN_EDGENODE_PACKAGE_DEPENDS ${agent_depends})
set(CPACK_DEBIAN_EDGENODE_PACKAGE_RECOMMENDS "wireguard-go, nmap, iputils-ping, traceroute")
set(CPACK_DEBIAN_EDGENODE_PACKAGE_CONFLICTS tavrolin)
set(CPACK_DEBIAN_EDGENODE_PACKAGE_REPLACES tavrolin)
set(CPACK_DEBIAN_EDGENODE_PACKAGE_PROVIDES tavrolin)
set(CPACK_COMPONENT_EDGENODE_DESCRIPTION "WireGuard mesh agent for LAN gateways\n The Tavrolin agent built as an edge node: in addition to the mesh it scans\n its LANs, publishes chosen LAN services into the mesh, runs a SOCKS server,\n watches the internet link and serves a local web administration site.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tavrolin-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "iproute2, procps")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "wireguard-go, wireguard-tools")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "configuration server and WireGuard hub for Tavrolin\n Keeps accounts, users and nodes of a Tavrolin mesh, answers the agents'\n logins and configuration downloads and runs a WireGuard hub. Runs as the\n systemd service tavrolin-server once configured with tavrolin-server init.")

set(CPACK_DEBIAN_UI_PACKAGE_NAME tavrolin-ui)
set(CPACK_DEBIAN_UI_PACKAGE_DEPENDS "tavrolin | tavrolin-edgenode")
# GNOME Shell shows tray items (StatusNotifierItem) only with this extension.
set(CPACK_DEBIAN_UI_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")
set(CPACK_COMPONENT_UI_DESCRIPTION "desktop window and tray icon for Tavrolin\n Shows the state of the running Tavrolin agent, its peers, relays and alerts\n in a small window and a tray icon.")

include(CPack)

add_custom_target(packages
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${CMAKE_BINARY_DIR}/packages
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/packages/_CPack_Packages
  DEPENDS tav_dist ${tav_programs}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Building the Debian packages"
  VERBATIM)
