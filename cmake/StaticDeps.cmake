# Links the packaged C++ libraries from their static archives where Debian ships them.
#
# Why: a daemon that maps ~60 shared libraries pays for each one in resident pages (headers,
# relocated data, symbol tables) and in start-up relocation work; from archives the linker
# takes only the objects the agent uses, and --gc-sections drops the unused functions of our
# own code. Libraries shipped only as shared objects (prometheus-cpp, cpp-httplib, libstdc++)
# stay shared, and so does zlib: every Debian system has it loaded already, and a copy inside
# the program is what the package checker reports as an embedded library.
#
# Works by pointing each matching imported target (and each pkg-config target's library list)
# at the .a next to its .so. The dependency graph of the imported targets already names every
# library an archive needs, so the link order comes out right.

# out = the .a beside library lib (a .so path or a -lNAME flag) when there is one, else lib.
function(agent_archive_of lib out)
  set(result "${lib}")
  set(archive "")
  if(lib MATCHES "^(/.*)\\.so(\\.[0-9.]+)?$")
    set(archive "${CMAKE_MATCH_1}.a")
  elseif(lib MATCHES "^-l(.+)$")
    find_file(archive_${CMAKE_MATCH_1} lib${CMAKE_MATCH_1}.a PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}
              NO_DEFAULT_PATH)
    set(archive "${archive_${CMAKE_MATCH_1}}")
  endif()
  if(archive AND EXISTS "${archive}")
    set(result "${archive}")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(agent_use_static_archives)
  get_directory_property(targets IMPORTED_TARGETS)
  foreach(t IN LISTS targets)
    if(NOT t MATCHES "^(absl::|gRPC::(gpr|grpc_unsecure|grpc\\+\\+_unsecure|upb|address_sorting)$|protobuf::libprotobuf(-lite)?$|c-ares::|re2::|PkgConfig::(RE2|UUID|PCRE2|NGHTTP2)$|zookeeper_mt_imported$)")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
      if(libs)
        set(out "")
        foreach(lib IN LISTS libs)
          agent_archive_of("${lib}" lib)
          list(APPEND out "${lib}")
        endforeach()
        set_target_properties(${t} PROPERTIES INTERFACE_LINK_LIBRARIES "${out}")
      endif()
      continue()
    endif()
    foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_RELEASE
                 IMPORTED_LOCATION_DEBUG IMPORTED_LOCATION_RELWITHDEBINFO)
      get_target_property(loc ${t} ${prop})
      if(loc)
        agent_archive_of("${loc}" archive)
        set_target_properties(${t} PROPERTIES ${prop} "${archive}")
      endif()
    endforeach()
  endforeach()
endfunction()
