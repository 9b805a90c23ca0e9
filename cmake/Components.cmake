# Adds the component directories and checks the layering the build relies on:
# the product never depends on platform/ (the stand-in kit and simulator).

# Adds each listed directory in order (ULMAR_ONLY, when set, restricts them;
# the test-support library comes with any selection since every test links
# it). A listed directory without a CMakeLists.txt, or a ULMAR_ONLY entry that
# names no listed directory, fails the configuration: a mistyped name must
# not quietly drop a component.
function(ulmar_add_components)
  foreach(dir IN LISTS ULMAR_ONLY)
    if(NOT dir IN_LIST ARGN)
      message(FATAL_ERROR "ULMAR_ONLY names '${dir}', which is not a component directory of the build "
                          "(the list in ${CMAKE_CURRENT_LIST_FILE})")
    endif()
  endforeach()
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "component directory '${dir}' is listed in ${CMAKE_CURRENT_LIST_FILE} "
                          "but ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt does not exist")
    endif()
    if(ULMAR_ONLY AND NOT dir IN_LIST ULMAR_ONLY AND NOT dir STREQUAL "components/vrk-testing")
      continue()
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# The build-system targets defined in `dir` and the directories below it.
function(_ulmar_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _ulmar_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The targets `target` links, directly or through other targets.
function(_ulmar_linked_targets target out)
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(direct ${current} LINK_LIBRARIES)
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    foreach(item IN LISTS direct interface)
      # $<LINK_ONLY:x> still links x; other generator expressions are not targets.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(item AND TARGET ${item})
        list(APPEND pending ${item})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Fails the configuration when a library under components/ links a target
# defined under platform/.
function(ulmar_check_layering)
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${root}/components)
    return()
  endif()
  set(components_dir ${root}/components)
  set(platform_dir ${root}/platform)
  _ulmar_targets_below(${root} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(source_dir ${target} SOURCE_DIR)
    cmake_path(IS_PREFIX components_dir "${source_dir}" NORMALIZE in_components)
    if(NOT type MATCHES "LIBRARY$" OR NOT in_components)
      continue()
    endif()
    _ulmar_linked_targets(${target} linked)
    foreach(dependency IN LISTS linked)
      get_target_property(dependency_dir ${dependency} SOURCE_DIR)
      cmake_path(IS_PREFIX platform_dir "${dependency_dir}" NORMALIZE in_platform)
      if(in_platform)
        file(RELATIVE_PATH owner ${root} ${source_dir})
        file(RELATIVE_PATH provider ${root} ${dependency_dir})
        message(FATAL_ERROR "layering: library '${target}' (${owner}) links '${dependency}' (${provider}); "
                            "libraries under components/ must not depend on platform/, only tests may")
      endif()
    endforeach()
  endforeach()
endfunction()
