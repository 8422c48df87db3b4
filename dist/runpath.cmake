# Sets the RUNPATH of FILE from OLD to NEW, in place: NEW may be no longer
# than the string the file was linked with.
#   cmake -DFILE=... -DOLD=... -DNEW=... -P runpath.cmake
file(RPATH_CHANGE FILE "${FILE}" OLD_RPATH "${OLD}" NEW_RPATH "${NEW}")
