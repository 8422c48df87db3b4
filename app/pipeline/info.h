// What a PCX file is and what the filter makes of it: its header as read,
// and a refusal put in words from the filter's status and the header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/failure.h"
#include "pcx/format.h"
#include "pipeline/import.h"

namespace pcxapp {

// A PCX header as read (pcx/format.h), and the file's size.
struct PcxFields : PcxHeader {
    std::uint64_t fileSize = 0;
    bool whole = false;  // the file holds all 128 bytes of a header
};

// False when the file cannot be opened; a short file gives whole == false.
bool ReadPcxFields(const std::string& path, PcxFields* fields, int* error);

// The bytes of the raster an import of the file makes, as its header
// declares them; false where the header is cut short or the filter refuses it.
bool DeclaredRaster(const PcxFields& fields, std::uint64_t* bytes);

// Whether one import of the file may keep its record file and its raster in
// memory: the raster of the picture the header declares is at most
// rasterBytes (the encoder never makes a record file much larger than the
// raster it codes, and a refused file makes none). False for a header cut
// short.
bool SmallImport(const PcxFields& fields, std::uint64_t rasterBytes);

// Whether the file begins the way a PCX file does (for `show`, which reads
// record files).
bool LooksLikePcx(const std::string& path);

// Whether the status is a refusal of the filter's own, not a failure of the
// host or of a file.
bool IsRefusal(Status status);

// Why the filter refused that file, in words drawn from its header ("24-bit
// colour: 3 planes of 8 bits", "version 4"); empty when the header tells
// nothing more than the status.
std::string RefusalReason(Status status, const std::string& path);

// Adds the reason to the text of a refused import of failure->file, or of
// one that failed because the file is shorter than a header.
void ExplainRefusal(Failure* failure);

// `pcximport info`: prints the header and the filter's verdict of each input
// as key=value lines, one block per file, or with json one JSON object a
// line. False when an input could not be read at all. shownNames, where
// given, are the names to show for the inputs (standard input read from a
// copy).
bool PrintInfo(const Filter& filter, const std::vector<std::string>& inputs,
               const std::vector<std::string>& shownNames = {}, bool json = false);

}  // namespace pcxapp
