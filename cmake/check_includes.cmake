# Fails when a file includes a header of a folder its layer must not see. Run with
#   -DLAYER=name -DFORBIDDEN="net|server" -DSTAMP=file -DFILES="a.cpp;b.h"
# and touches STAMP when every file is clean, so the check runs again only after a change.
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" found REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](${FORBIDDEN})/")
  if(found)
    message(FATAL_ERROR "${file}: ${found}: ${LAYER}/ includes no header of ${FORBIDDEN}")
  endif()
endforeach()
file(TOUCH "${STAMP}")
