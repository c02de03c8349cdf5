# The share page qiv-relay serves for a link (web/src): its script bundled
# with age-encryption by esbuild, both from the npm packages exactly as
# locked, then embedded in the relay as byte arrays, so one binary serves
# everything. Sets QIV_WEB_ASSETS_CPP, the generated source.
#
# npm is required wherever the relay is built: without it there would be
# no page, and a relay that answers links with a broken page is worse than
# a build that stops here. (The fuzz preset builds no relay; it configures
# without npm and fails only if asked to build one.)
find_program(QIV_NPM npm)
if(NOT QIV_NPM)
  if(NOT QIV_FUZZ)
    message(FATAL_ERROR "npm not found: qiv-relay embeds its share page, built from web/ with npm and esbuild. "
                        "Install Node.js and npm (bash scripts/install-deps does).")
  endif()
  set(QIV_NPM "npm-not-found")
endif()

set(qiv_web_src ${CMAKE_SOURCE_DIR}/web)
set(qiv_web_out ${CMAKE_BINARY_DIR}/web)
file(MAKE_DIRECTORY ${qiv_web_out})

# The packages go into the build directory, not the source tree, so each
# preset's build has its own and nothing lands beside the sources.
add_custom_command(
  OUTPUT ${qiv_web_out}/npm-ci.stamp
  COMMAND ${CMAKE_COMMAND} -E copy ${qiv_web_src}/package.json ${qiv_web_src}/package-lock.json ${qiv_web_out}
  COMMAND ${QIV_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${qiv_web_out}/npm-ci.stamp
  WORKING_DIRECTORY ${qiv_web_out}
  DEPENDS ${qiv_web_src}/package.json ${qiv_web_src}/package-lock.json
  COMMENT "Installing the share page's npm packages (npm ci)"
  VERBATIM)

file(GLOB qiv_web_scripts CONFIGURE_DEPENDS ${qiv_web_src}/src/*.js)
# The page's script and its worker's, each one bundle; the sources import
# "age-encryption" from the build directory's packages.
foreach(entry main:app worker:worker)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 src)
  list(GET entry 1 out)
  add_custom_command(
    OUTPUT ${qiv_web_out}/${out}.js
    COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=${qiv_web_out}/node_modules
            ${qiv_web_out}/node_modules/.bin/esbuild ${qiv_web_src}/src/${src}.js
            --bundle --minify --format=iife --target=es2020 --log-level=warning
            --outfile=${qiv_web_out}/${out}.js
    DEPENDS ${qiv_web_out}/npm-ci.stamp ${qiv_web_scripts}
    COMMENT "Bundling the share page's ${out}.js (esbuild)"
    VERBATIM)
endforeach()

set(QIV_WEB_ASSETS_CPP ${qiv_web_out}/web_assets.cpp)
add_custom_command(
  OUTPUT ${QIV_WEB_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DJS=${qiv_web_out}/app.js -DWORKER=${qiv_web_out}/worker.js -DCSS=${qiv_web_src}/src/page.css
          -DHTML=${qiv_web_src}/src/index.html -DOUT=${QIV_WEB_ASSETS_CPP} -P ${qiv_web_src}/embed.cmake
  DEPENDS ${qiv_web_out}/app.js ${qiv_web_out}/worker.js ${qiv_web_src}/src/page.css ${qiv_web_src}/src/index.html ${qiv_web_src}/embed.cmake
  COMMENT "Embedding the share page"
  VERBATIM)
