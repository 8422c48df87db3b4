// Record writing: the structures of HostWriteRecord in their stored form.
#include "host/layout.h"
#include "hostcore/status.h"
#include "internal.h"
#include "state.h"

namespace hostcore {
namespace {

using hosttest::Op;

// The stored form of each structure is how the caller lays it out in memory.
std::uint32_t StoredSize(std::uint16_t typeCode) {
    switch (typeCode) {
        case HostRecordGraphic: return sizeof(GraphicRecord);
        case HostRecordBitmapHeader: return sizeof(BitmapHeaderRecord);
        case HostRecordColorTable: return sizeof(ColorTableRecord);
        case HostRecordPatternTable: return sizeof(PatternTableRecord);
        default: return 0;
    }
}

Status WriteRecords(HostFile file, std::uint16_t typeCode, const void* record,
                    std::uint16_t count) {
    const std::uint32_t size = StoredSize(typeCode);
    if (size == 0) return StatusUnknownRecordType;
    if (!detail::FileIsOpen(file)) {
        detail::NoteMisuse();
        return StatusBadHandle;
    }
    if (count == 0) return 0;
    if (record == nullptr) return StatusBadArgument;
    // One write for all of them: a refused write leaves the file as it was.
    return internal::Write(file, record, size * count);
}

}  // namespace
}  // namespace hostcore

using hostcore::detail::Accounted;
using hosttest::Op;

extern "C" {

Status HostWriteRecord(HostFile file, std::uint16_t typeCode, const void* record,
                       std::uint16_t count) {
    return Accounted(Op::WriteRecord, nullptr,
                     [&] { return hostcore::WriteRecords(file, typeCode, record, count); },
                     file, typeCode, record, count);
}

}  // extern "C"
