# What the package installs: the program, its configuration, the command on PATH, the manual
# page, the copyright file, the service unit and the directories that the unit and the
# configuration name. `DESTDIR=stage cmake --install build` stages it; scripts/package turns the
# stage into a .deb (packaging/control-data adds the control files and the changelog). The paths
# are absolute, so CMAKE_INSTALL_PREFIX plays no part.
#
# The program reads etc/cfg.json two directories above the path it was started by. The
# configuration lives in /etc/orvex-agent, where Debian keeps configuration files, and
# /usr/lib/orvex-agent/etc leads there, so /usr/lib/orvex-agent/bin/agent finds it without -c.

set(AGENT_INSTALL_HOME /usr/lib/orvex-agent)
set(AGENT_CONFIG_DIR /etc/orvex-agent)
set(AGENT_UNIT_DIR /lib/systemd/system)
set(AGENT_DOC_DIR /usr/share/doc/orvex-agent)
# The unit's LogsDirectory= and StateDirectory=.
set(AGENT_LOG_DIR /var/log/agent)
set(AGENT_STATE_DIR /var/lib/agent)

# The packaged configuration is the example with the host-specific address left to resolution at
# start and every directory absolute: the service manager starts services in / where a relative
# "log" would not be writable. The text is edited in place, not re-serialised, so that the
# operator's copy keeps the example's order and layout.
set(example ${PROJECT_SOURCE_DIR}/etc/cfg.example.json)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${example})
file(READ ${example} packaged_cfg)
foreach(entry "ip=" "logdir=${AGENT_LOG_DIR}" "dir=${AGENT_STATE_DIR}/plugins"
              "datadir=${AGENT_STATE_DIR}/spool" "datadirgray=${AGENT_STATE_DIR}/spool-gray")
  string(REPLACE "=" ";" kv "${entry}")
  list(GET kv 0 key)
  list(LENGTH kv n)
  set(value "")
  if(n GREATER 1)
    list(GET kv 1 value)
  endif()
  set(pattern "\"${key}\": \"[^\"]*\"")
  string(REGEX MATCHALL "${pattern}" hits "${packaged_cfg}")
  list(LENGTH hits hit_count)
  if(NOT hit_count EQUAL 1)
    message(FATAL_ERROR "etc/cfg.example.json: expected one \"${key}\" text, found ${hit_count}")
  endif()
  string(REGEX REPLACE "${pattern}" "\"${key}\": \"${value}\"" packaged_cfg "${packaged_cfg}")
endforeach()
set(AGENT_PACKAGED_CFG ${PROJECT_BINARY_DIR}/packaging/cfg.json)
file(WRITE ${AGENT_PACKAGED_CFG} "${packaged_cfg}")

install(TARGETS agent RUNTIME DESTINATION ${AGENT_INSTALL_HOME}/bin)
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${AGENT_INSTALL_HOME}\")
  file(CREATE_LINK ${AGENT_CONFIG_DIR} \"\$ENV{DESTDIR}${AGENT_INSTALL_HOME}/etc\" SYMBOLIC)")
# The example beside the configuration is what the "config file ... is not existent" message
# tells an operator to copy.
install(FILES ${AGENT_PACKAGED_CFG} DESTINATION ${AGENT_CONFIG_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${AGENT_PACKAGED_CFG} DESTINATION ${AGENT_CONFIG_DIR} RENAME cfg.example.json
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/orvex-agent DESTINATION /usr/sbin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/orvex-agent.service DESTINATION ${AGENT_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${AGENT_DOC_DIR})
# Each deliberate departure from the package checker's defaults, with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME orvex-agent)
# Compressed at install time with -n, so that the package's bytes do not depend on when it was
# built.
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/usr/share/man/man8\")
  execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/orvex-agent.8
    OUTPUT_FILE \"\$ENV{DESTDIR}/usr/share/man/man8/orvex-agent.8.gz\" COMMAND_ERROR_IS_FATAL ANY)")
# Declared by the package so that a purge knows exactly what to remove.
foreach(dir ${AGENT_LOG_DIR} ${AGENT_STATE_DIR} ${AGENT_STATE_DIR}/spool
            ${AGENT_STATE_DIR}/spool-gray ${AGENT_STATE_DIR}/plugins)
  install(DIRECTORY DESTINATION ${dir}
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endforeach()
