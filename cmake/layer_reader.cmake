# The layer reader (tool/layer_*) and the codec and archive libraries it
# reads with. The libraries are built by cmake/codec-libraries.sh from
# Debian's source packages into SEALFORGE_LIBRARIES/<target>, never while
# building: a build without them stops here and says what to run.
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(library_target i686-w64-mingw32)
  else()
    set(library_target x86_64-w64-mingw32)
  endif()
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(library_target x86_64-linux-gnu)
else()
  message(FATAL_ERROR "The codec and archive libraries are built for x86-64 Linux and for Windows alone, "
                      "not for ${CMAKE_SYSTEM_NAME} on ${CMAKE_SYSTEM_PROCESSOR}.")
endif()
if(DEFINED ENV{SEALFORGE_LIBRARIES})
  set(libraries_default $ENV{SEALFORGE_LIBRARIES})
else()
  set(libraries_default ${PROJECT_SOURCE_DIR}/build/libraries)
endif()
set(SEALFORGE_LIBRARIES ${libraries_default} CACHE PATH
    "Where cmake/codec-libraries.sh built the codec and archive libraries (a folder per target)")
set(library_dir ${SEALFORGE_LIBRARIES}/${library_target})
set(codec_libraries archive zstd lzma bz2 lz4 z)
if(library_target STREQUAL "x86_64-linux-gnu")
  list(APPEND codec_libraries isal)
endif()
foreach(library ${codec_libraries})
  if(NOT EXISTS ${library_dir}/ready OR NOT EXISTS ${library_dir}/lib/lib${library}.a)
    message(FATAL_ERROR "The codec and archive libraries for ${library_target} are not built in ${library_dir} "
                        "(lib${library}.a is missing). Build them once with\n"
                        "  cmake/codec-libraries.sh ${library_target} ${SEALFORGE_LIBRARIES}\n"
                        "(it fetches Debian's source packages), or name where they are with SEALFORGE_LIBRARIES.")
  endif()
endforeach()

add_library(codec_libraries INTERFACE)
target_include_directories(codec_libraries SYSTEM INTERFACE ${library_dir}/include)
list(TRANSFORM codec_libraries PREPEND ${library_dir}/lib/lib OUTPUT_VARIABLE codec_archives)
list(TRANSFORM codec_archives APPEND .a)
target_link_libraries(codec_libraries INTERFACE ${codec_archives})
if(WIN32)
  target_compile_definitions(codec_libraries INTERFACE LIBARCHIVE_STATIC)
endif()

add_library(layer_reader STATIC layer_reader.cpp layer_detect.cpp layer_streams.cpp layer_archive.cpp layer_names.cpp)
target_include_directories(layer_reader PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(layer_reader PUBLIC codec_libraries PRIVATE sealforge_lean)
# gzip through isa-l's inflater where it is built (Linux), else through zlib.
if(library_target STREQUAL "x86_64-linux-gnu")
  target_compile_definitions(layer_reader PRIVATE LAYERS_WITH_ISAL=1)
else()
  target_compile_definitions(layer_reader PRIVATE LAYERS_WITH_ISAL=0)
endif()

# The reader alone over files: what the benchmarks time, linked as the tools are.
add_executable(layer_dump layer_dump.cpp)
target_link_libraries(layer_dump PRIVATE layer_reader sealforge_lean program_linking)
