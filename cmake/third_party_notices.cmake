# THIRD-PARTY-NOTICES, installed with the tools beside LICENSE: the authors
# and terms of the code of others that the programs hold, linked in, which
# those terms ask binaries to carry. sealfind holds the codec and archive
# libraries (their NOTICES, written where cmake/codec-libraries.sh built
# them, in library_dir); programs linked as a whole hold the C run-time
# too: on Windows mingw-w64's (its start-up code and winpthreads), in a
# static Linux build the C library. (The GCC support libraries' own
# exception asks for no notice.)
set(runtime_notices)
if(MINGW)
  set(runtime_notices /usr/share/doc/mingw-w64-common/copyright)
elseif(SEALFORGE_STATIC)
  set(runtime_notices /usr/share/doc/libc6/copyright /usr/share/common-licenses/LGPL-2.1)
endif()
set(SEALFORGE_RUNTIME_NOTICES "${runtime_notices}" CACHE STRING
    "The copyright and licence files of the C run-time linked into the programs (a list)")

if(NOT EXISTS ${library_dir}/NOTICES)
  message(FATAL_ERROR "${library_dir} has no NOTICES (built by an older cmake/codec-libraries.sh): run\n"
                      "  cmake/codec-libraries.sh ${library_target} ${SEALFORGE_LIBRARIES}\n"
                      "again, and it builds them afresh.")
endif()
foreach(notice ${SEALFORGE_RUNTIME_NOTICES})
  if(NOT EXISTS ${notice})
    message(FATAL_ERROR "${notice}, the C run-time's terms that the programs must carry, is not there: "
                        "name where it is with SEALFORGE_RUNTIME_NOTICES.")
  endif()
endforeach()

set(notices_file ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES)
file(WRITE ${notices_file}.new
     "sealforge's own code is under the terms in LICENSE. Its programs also hold\n"
     "the code of others, linked in, under the terms below: sealfind, the codec and\n"
     "archive libraries it reads packed files with, each built from the Debian\n"
     "source package named, whose copyright file follows its name")
if(SEALFORGE_RUNTIME_NOTICES)
  file(APPEND ${notices_file}.new
       "; and every program\n(and library) of this build, the C run-time, whose terms come last")
endif()
file(APPEND ${notices_file}.new ".\n\n")
file(READ ${library_dir}/NOTICES codec_notices)
file(APPEND ${notices_file}.new "${codec_notices}")
foreach(notice ${SEALFORGE_RUNTIME_NOTICES})
  file(READ ${notice} runtime_notice)
  file(APPEND ${notices_file}.new "==== the C run-time: ${notice} ====\n\n${runtime_notice}\n")
endforeach()
# Rewritten only when it changed, so that nothing is rebuilt or reinstalled for nothing.
file(COPY_FILE ${notices_file}.new ${notices_file} ONLY_IF_DIFFERENT)
file(REMOVE ${notices_file}.new)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${library_dir}/NOTICES ${SEALFORGE_RUNTIME_NOTICES})

if(WIN32)
  install(FILES ${notices_file} DESTINATION . COMPONENT tools)
else()
  install(FILES ${notices_file} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
endif()
