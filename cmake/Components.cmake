# Adds the component directories and checks the layering the build relies on:
# the product never depends on platform/ (the stand-in kit and simulator),
# and each library under components/ links only what the link table allows.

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

# The directory of `target` relative to the top of the build's sources.
function(_ulmar_target_dir target out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${dir})
  set(${out} ${relative} PARENT_SCOPE)
endfunction()

# The targets of the build that `target` names directly in its link lists,
# aliases resolved; imported targets (the installed dependencies) and names
# that are not targets are left out.
function(_ulmar_direct_links target out)
  set(links "")
  get_target_property(direct ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(item IN LISTS direct interface)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(NOT item OR NOT TARGET ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(NOT imported)
      list(APPEND links ${item})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES links)
  set(${out} ${links} PARENT_SCOPE)
endfunction()

# Fails the configuration when a library under components/ links a target
# defined under platform/ (test support, the TEST_SUPPORT rows, may), when
# it links a library of the build that its row of the link table does not
# name, or when it has no row; and when a test or benchmark defined beside a
# library links, directly or not, what TESTS_NEVER_LINK forbids to that
# library's tests.
#
#   ulmar_check_layering(
#     LIBRARIES "<library>: <library it may link> ..." ...
#     TEST_SUPPORT "<library>: ..." ...
#     TESTS_NEVER_LINK "<library>: <library its tests must not link> ..." ...)
#
# The libraries named are the targets (vrk_runtime_siglip), not their
# aliases; installed dependencies (fmt::fmt, TBB::tbb) are not in the table.
function(ulmar_check_layering)
  cmake_parse_arguments(L "" "" "LIBRARIES;TEST_SUPPORT;TESTS_NEVER_LINK" ${ARGN})
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${root}/components)
    return()
  endif()
  set(components_dir ${root}/components)
  set(platform_dir ${root}/platform)

  set(rows "")
  set(test_support "")
  foreach(kind IN ITEMS LIBRARIES TEST_SUPPORT TESTS_NEVER_LINK)
    foreach(row IN LISTS L_${kind})
      if(NOT row MATCHES "^([A-Za-z0-9_]+):(.*)$")
        message(FATAL_ERROR "layering: link table row '${row}' is not '<library>: <library> ...'")
      endif()
      set(name ${CMAKE_MATCH_1})
      string(STRIP "${CMAKE_MATCH_2}" listed)
      separate_arguments(listed UNIX_COMMAND "${listed}")
      if(kind STREQUAL "TESTS_NEVER_LINK")
        set(never_${name} ${listed})
        continue()
      endif()
      if(name IN_LIST rows)
        message(FATAL_ERROR "layering: library '${name}' has two rows in the link table")
      endif()
      list(APPEND rows ${name})
      set(allowed_${name} ${listed})
      if(kind STREQUAL "TEST_SUPPORT")
        list(APPEND test_support ${name})
      endif()
    endforeach()
  endforeach()

  _ulmar_targets_below(${root} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(source_dir ${target} SOURCE_DIR)
    cmake_path(IS_PREFIX components_dir "${source_dir}" NORMALIZE in_components)
    if(NOT type MATCHES "LIBRARY$" OR NOT in_components)
      continue()
    endif()
    _ulmar_target_dir(${target} owner)
    if(NOT target IN_LIST test_support)
      _ulmar_linked_targets(${target} linked)
      foreach(dependency IN LISTS linked)
        get_target_property(dependency_dir ${dependency} SOURCE_DIR)
        cmake_path(IS_PREFIX platform_dir "${dependency_dir}" NORMALIZE in_platform)
        if(in_platform)
          _ulmar_target_dir(${dependency} provider)
          message(FATAL_ERROR "layering: library '${target}' (${owner}) links '${dependency}' (${provider}); "
                              "libraries under components/ must not depend on platform/, only tests may")
        endif()
      endforeach()
    endif()
    if(NOT target IN_LIST rows)
      message(FATAL_ERROR "layering: library '${target}' (${owner}) has no row in the link table "
                          "(the arguments of ulmar_check_layering)")
    endif()
    _ulmar_direct_links(${target} links)
    foreach(dependency IN LISTS links)
      if(NOT dependency IN_LIST allowed_${target})
        _ulmar_target_dir(${dependency} provider)
        string(REPLACE ";" " " allowed "${allowed_${target}}")
        message(FATAL_ERROR "layering: library '${target}' (${owner}) links '${dependency}' (${provider}), "
                            "which the link table does not allow; '${target}' may link: ${allowed}")
      endif()
    endforeach()
  endforeach()

  # Tests and benchmarks: each binary beside a library with a
  # TESTS_NEVER_LINK row keeps off what the row names.
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_property(neighbours DIRECTORY ${source_dir} PROPERTY BUILDSYSTEM_TARGETS)
    set(forbidden "")
    set(guarded "")
    foreach(neighbour IN LISTS neighbours)
      if(DEFINED never_${neighbour})
        list(APPEND forbidden ${never_${neighbour}})
        list(APPEND guarded ${neighbour})
      endif()
    endforeach()
    if(NOT forbidden)
      continue()
    endif()
    _ulmar_linked_targets(${target} linked)
    foreach(dependency IN LISTS linked)
      if(dependency IN_LIST forbidden)
        _ulmar_target_dir(${target} owner)
        _ulmar_target_dir(${dependency} provider)
        string(REPLACE ";" "', '" guarded "${guarded}")
        message(FATAL_ERROR "layering: test '${target}' (${owner}) links '${dependency}' (${provider}); "
                            "the tests of '${guarded}' must not")
      endif()
    endforeach()
  endforeach()
endfunction()
