# `quorvel mcp` driven by MCP clients this project did not write: the MCP
# TypeScript SDK's client (mcp.sdk, mcp.long, and its experimental tasks in
# mcp.tasks), the v2 client at revision 2026-07-28 (mcp.modern) and the MCP
# Inspector's command-line mode (mcp.inspector), each against stand-ins of its
# own. All need Node.js and tests/mcp/node_modules, which scripts/setup.sh
# installs; without them they fail and say so.
if(TARGET quorvel-standin)
  foreach(_qv_mcp_test sdk inspector long tasks modern)
    add_test(NAME mcp.${_qv_mcp_test}
      COMMAND ${CMAKE_SOURCE_DIR}/tests/mcp/run.sh ${_qv_mcp_test}_test.mjs)
    set_tests_properties(mcp.${_qv_mcp_test} PROPERTIES
      ENVIRONMENT "QUORVEL_BIN=$<TARGET_FILE:quorvel>;STANDIN_BIN=$<TARGET_FILE:quorvel-standin>"
      TIMEOUT 120)
  endforeach()
endif()
