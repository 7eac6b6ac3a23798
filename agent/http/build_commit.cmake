# Writes OUT with the commit checked out in SRC (40 zeros outside a git checkout); the file is
# rewritten only when the commit changed, so a build without a new commit recompiles nothing.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
file(WRITE "${OUT}.tmp" "#pragma once\ninline constexpr const char* kBuildCommit = \"${commit}\";\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
