# Run by CPack after it installed the files into its staging tree: compresses
# every manual page with gzip -9n (no name or time stamp, so that the package
# repeats byte for byte), as Debian packages carry them.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.3")
list(FILTER pages INCLUDE REGEX "/share/man/man[13]/[^/]+\\.[13]$")
foreach(page ${pages})
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
