# Run by CPack between staging and packing: Debian wants manual pages and the changelog
# compressed, while a plain install keeps them as they are.
file(GLOB_RECURSE documents
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/changelog")
foreach(document IN LISTS documents)
  execute_process(COMMAND gzip -9nf "${document}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
