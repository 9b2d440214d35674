# Fails when the agent program loads an image library it does not use. These are the libraries
# that Debian 12's libvips brought into the agent (its formats, fonts and text rendering): 13 MB
# resident in every agent, for a scaling and a JPEG writer that are now our own code and
# libturbojpeg. A new dependency that really needs one of them takes it off this list.
#
#   cmake -DAGENT=build/bin/tolvenar-agentd -P components/tq-agentd/tests/linked_libraries.cmake
set(unwanted
  libvips libvips-cpp libIex-3_1 libIlmThread-3_1 libImath-3_1 libLerc libOpenEXR-3_1 libaec libbz2
  libcairo-gobject libcairo libcfitsio libcgif libcurl-gnutls libdatrie libdeflate libexif libexpat
  libfftw3 libfontconfig libfreetype libfribidi libgdk_pixbuf-2.0 libgomp libgraphite2 libgsf-1
  libharfbuzz libhdf5_serial libicudata libicuuc libimagequant libjbig libjpeg liblcms2 liblzma
  libmatio libopenjp2 liborc-0.4 libpango-1.0 libpangocairo-1.0 libpangoft2-1.0 libpixman-1
  libpng16 librsvg-2 libsz libthai libtiff libwebp libwebpdemux libwebpmux libxcb-render libxml2)
# (libxcb-shm left the list when the screen capture began to hand the X server its shared memory
# by descriptor, which only xcb can send.)

execute_process(COMMAND ldd ${AGENT} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ldd ${AGENT} failed (${status})")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*([^ \t]+)\\.so")
    math(EXPR count "${count} + 1")
    list(FIND unwanted "${CMAKE_MATCH_1}" at)
    if(NOT at EQUAL -1)
      list(APPEND found "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "tolvenar-agentd loads libraries it does not use: ${found}")
endif()
message(STATUS "tolvenar-agentd loads ${count} libraries, none of the unwanted ones")
