# find_package(marker_texture CONFIG): marker_texture::static, and
# marker_texture::marker_texture, the shared library where it was built
# (else the static one).
include(${CMAKE_CURRENT_LIST_DIR}/marker_texture-targets.cmake)
if(NOT TARGET marker_texture::marker_texture)
  add_library(marker_texture::marker_texture INTERFACE IMPORTED)
  set_target_properties(marker_texture::marker_texture PROPERTIES INTERFACE_LINK_LIBRARIES marker_texture::static)
endif()
