# The Windows cross build's pugixml (N42 files) and cpp-httplib (quorctl
# serve), compiled from Debian's source packages, which .ci/install-deps
# unpacks into QUOR_MINGW_SOURCES; nothing is fetched here. Debian's
# binary packages hold Linux libraries only.
set(QUOR_MINGW_SOURCES /usr/local/src/quor-mingw CACHE PATH
    "Folder with Debian's pugixml and cpp-httplib sources (apt-get source), for the Windows cross build")
file(GLOB quor_pugixml_dirs LIST_DIRECTORIES true ${QUOR_MINGW_SOURCES}/pugixml-*)
file(GLOB quor_httplib_dirs LIST_DIRECTORIES true ${QUOR_MINGW_SOURCES}/cpp-httplib-*)
list(FILTER quor_pugixml_dirs EXCLUDE REGEX "\\.(dsc|tar\\..*)$")
list(FILTER quor_httplib_dirs EXCLUDE REGEX "\\.(dsc|tar\\..*)$")
list(SORT quor_pugixml_dirs COMPARE NATURAL ORDER DESCENDING)
list(SORT quor_httplib_dirs COMPARE NATURAL ORDER DESCENDING)
if(quor_pugixml_dirs AND quor_httplib_dirs)
  list(GET quor_pugixml_dirs 0 quor_pugixml_dir)
  list(GET quor_httplib_dirs 0 quor_httplib_dir)
endif()
if(NOT EXISTS "${quor_pugixml_dir}/src/pugixml.cpp" OR NOT EXISTS "${quor_httplib_dir}/httplib.h")
  message(FATAL_ERROR "pugixml and cpp-httplib sources not found in ${QUOR_MINGW_SOURCES} "
                      "(bash .ci/install-deps unpacks them there; -DQUOR_MINGW_SOURCES=DIR names another folder)")
endif()
message(STATUS "mingw sources: ${quor_pugixml_dir}, ${quor_httplib_dir}")

# pugixml as Debian builds it (no options of ours), warnings left to its makers.
add_library(quor_pugixml STATIC ${quor_pugixml_dir}/src/pugixml.cpp)
target_include_directories(quor_pugixml SYSTEM PUBLIC ${quor_pugixml_dir}/src)
target_compile_options(quor_pugixml PRIVATE -w)
add_library(pugixml::pugixml ALIAS quor_pugixml)

# cpp-httplib's source is one header; Windows sockets come from ws2_32.
add_library(quor_httplib INTERFACE)
target_include_directories(quor_httplib SYSTEM INTERFACE ${quor_httplib_dir})
target_link_libraries(quor_httplib INTERFACE ws2_32)
