# Helpers of the top-level CMakeLists.txt: the libraries of the folders of src/, the links they take
# from their includes, and the targets that own the precompiled headers.

# Standard headers in nearly every file.
set(KEM_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstring> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <unordered_map> <utility>
  <variant> <vector>)

# kem_pch_target(<name> HEADERS <header>... LIBS <target>...): an object library that only
# compiles the precompiled header of <header>...; others take it with
# target_precompile_headers(<target> REUSE_FROM <name>), so it is compiled once for all of them.
# They must share its compile flags and the definitions its headers read (the reason why
# OSS_QINIU_URL and _FILE_OFFSET_BITS are set for every target).
function(kem_pch_target name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  set(stub ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Compiles the precompiled header of ${name} alone.\n")
  endif()
  add_library(${name} OBJECT ${stub})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# The folders of src/ that the files include ("folder/name.h"), in *out.
function(kem_included_folders out)
  set(found "")
  foreach(f ${ARGN})
    if(NOT IS_ABSOLUTE ${f})
      set(f ${CMAKE_SOURCE_DIR}/${f})
    endif()
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[A-Za-z0-9_]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([A-Za-z0-9_]+)/.*" "\\1" folder "${line}")
      if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${folder})
        list(APPEND found ${folder})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kem_link_included(<target> <file>... [PUBLIC]): links <target> with kem_<folder> for every
# folder of src/ that the files include (PRIVATE unless PUBLIC is given).
function(kem_link_included target)
  set(scope PRIVATE)
  set(files ${ARGN})
  if("PUBLIC" IN_LIST files)
    set(scope PUBLIC)
    list(REMOVE_ITEM files PUBLIC)
  endif()
  kem_included_folders(folders ${files})
  foreach(folder ${folders})
    target_link_libraries(${target} ${scope} kem_${folder})
  endforeach()
endfunction()

# kem_folder_library(<folder>): the static library kem_<folder> of src/<folder>/*.cpp (all but
# src/app/main.cpp), with KEM_EXTRA_SOURCES_<folder>. It links the folders its headers include
# PUBLIC and those only its sources include PRIVATE, plus the packages KEM_PUBLIC_<folder> and
# KEM_PRIVATE_<folder>.
# The folders are globbed, so a new file joins its folder's library by itself; a new include of
# another folder takes effect at the next configure.
function(kem_folder_library folder)
  set(dir ${CMAKE_SOURCE_DIR}/src/${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  list(FILTER sources EXCLUDE REGEX ".*/src/app/main\\.cpp$")
  set(lib kem_${folder})
  add_library(${lib} STATIC ${sources} ${KEM_EXTRA_SOURCES_${folder}} ${headers})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${lib} PUBLIC ${KEM_PUBLIC_${folder}} PRIVATE ${KEM_PRIVATE_${folder}})
  kem_included_folders(public_folders ${headers})
  kem_included_folders(private_folders ${sources})
  list(REMOVE_ITEM public_folders ${folder})
  list(REMOVE_ITEM private_folders ${folder} ${public_folders})
  foreach(f ${public_folders})
    target_link_libraries(${lib} PUBLIC kem_${f})
  endforeach()
  foreach(f ${private_folders})
    target_link_libraries(${lib} PRIVATE kem_${f})
  endforeach()
  # The files of a folder are compiled together, KEM_UNITY_BATCH at a time: the headers they
  # share are parsed, their templates (nlohmann/json, the standard library) instantiated and
  # their inline code compiled and optimised once per batch instead of once per file. One by one, they take a precompiled
  # header: kem_pch_src's, or their own of KEM_PCH_<folder>.
  if(KEM_UNITY_BATCH GREATER 0)
    set_target_properties(${lib} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KEM_UNITY_BATCH})
  elseif(KEM_PCH_${folder})
    target_precompile_headers(${lib} PRIVATE ${KEM_PCH_${folder}})
  else()
    target_precompile_headers(${lib} REUSE_FROM kem_pch_src)
  endif()
endfunction()

# kem_link_test_support(<target> <file>...): kem_test_server when the files use TestServer (the
# service in-process), else kem_test_services.
function(kem_link_test_support target)
  set(support kem_test_services)
  foreach(f ${ARGN})
    file(STRINGS ${f} uses REGEX "TestServer")
    if(uses)
      set(support kem_test_server)
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${support})
endfunction()
