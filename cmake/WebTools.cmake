# The edge site's styles and scripts and the MAC vendor table are built from the npm packages in
# node_modules, and the page tests run under node. Without them a build still succeeds, with an
# empty vendor table, an unstyled site and no page tests. The dev and release presets turn each
# such gap into a configure error that names the command which fixes it.
option(TAVROLIN_REQUIRE_WEB_TOOLS "Fail the configure when node_modules or node is missing" OFF)

# The packages of package.json (devDependencies only with the tests) that node_modules lacks, or
# holds at another version than package-lock.json pins.
function(tav_stale_npm_packages out)
  file(READ ${CMAKE_SOURCE_DIR}/package.json manifest)
  file(READ ${CMAKE_SOURCE_DIR}/package-lock.json lock)
  set(groups dependencies)
  if(TAVROLIN_BUILD_TESTS)
    list(APPEND groups devDependencies)
  endif()
  set(bad)
  foreach(group IN LISTS groups)
    string(JSON count ERROR_VARIABLE err LENGTH "${manifest}" ${group})
    if(err)
      continue()
    endif()
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON name MEMBER "${manifest}" ${group} ${i})
      string(JSON want ERROR_VARIABLE err GET "${lock}" packages "node_modules/${name}" version)
      set(installed ${CMAKE_SOURCE_DIR}/node_modules/${name}/package.json)
      if(NOT EXISTS ${installed})
        list(APPEND bad "${name} (missing)")
        continue()
      endif()
      file(READ ${installed} info)
      string(JSON have ERROR_VARIABLE err2 GET "${info}" version)
      if(NOT err AND NOT have STREQUAL want)
        list(APPEND bad "${name} ${have} (package-lock.json: ${want})")
      endif()
    endforeach()
  endforeach()
  set(${out} "${bad}" PARENT_SCOPE)
endfunction()

if(TAVROLIN_REQUIRE_WEB_TOOLS AND EXISTS ${CMAKE_SOURCE_DIR}/package.json)
  tav_stale_npm_packages(stale)
  if(stale)
    list(JOIN stale ", " stale_text)
    message(SEND_ERROR "node_modules does not match package-lock.json: ${stale_text}.\n"
      "Without them the edge site ships unstyled and the MAC vendor table empty. Fix with:\n"
      "  cd ${CMAKE_SOURCE_DIR} && npm ci\n"
      "(or configure with -DTAVROLIN_REQUIRE_WEB_TOOLS=OFF to build without them)")
  endif()
  if(TAVROLIN_BUILD_TESTS)
    find_program(NODE_PROGRAM node)
    if(NOT NODE_PROGRAM)
      message(SEND_ERROR "node is missing: the page tests of the edge site and the desktop program "
        "(web_pages_test, desktop_pages_test) cannot run. Fix with:\n"
        "  apt install nodejs npm\n"
        "(or configure with -DTAVROLIN_REQUIRE_WEB_TOOLS=OFF to build without them)")
    endif()
  endif()
endif()
