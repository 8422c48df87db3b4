// The filter's message table: the texts of its own status codes.
#include "entry/entry.h"

namespace {

const HostStringEntry Messages[] = {
    {StatusUnsupportedVersion, "Unsupported PCX Version"},
    {StatusUnsupportedFormat, "Unsupported PCX Image Format"},
    {StatusMissingColorMap, "PCX Image Missing Color Map"},
    {StatusCannotInterpret, "The PCX image cannot be interpreted."},
    {StatusInvalidFile, "Invalid PCX File Format"},
};

}  // namespace

const HostStringTable ModuleStringTable = {sizeof Messages / sizeof Messages[0], Messages};
