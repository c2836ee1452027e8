// The Columns region: every attribute column of a segment, headers first,
// then one body per column.
//
//   u32 rows R, u32 columns C
//   C headers: u32 id, u16 type code, u16 nullable (0/1), u32 name length, name
//   C bodies:  u32 P = ceil(R / 8), P presence bytes (bit r mod 8 of byte r / 8),
//              then the values: 8 bytes (U64, I64, F64) or 16 (Id128) per row,
//              one byte per row (Bool), R length-prefixed strings (RawString),
//              or u32 K, K length-prefixed entries, u16 width (2 or 4), u16 0
//              and R codes (DictionaryString)
// Null rows hold zeros (and empty strings); all integers little-endian.
#pragma once

#include <optional>

#include "segment/column_codecs.h"
#include "segment/segment_error.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

[[nodiscard]] Result<Bytes, SegmentError> encode_columns_region(const EncodedColumns& columns);

// Checks the body and rebuilds the columns through fresh builders, so the
// result is what the builders make of the same rows (dictionaries renumbered,
// widths chosen again). With a collection schema, the segment's columns must
// be a valid past form of it and the result follows the collection's order.
[[nodiscard]] Result<EncodedColumns, SegmentError> decode_columns_region(ByteView body,
                                                                         const Schema* collection_schema);

// Why `bytes` are not UTF-8 ("invalid utf-8 sequence of {n} bytes from index
// {i}" or "incomplete utf-8 byte sequence from index {i}"), or none.
[[nodiscard]] std::optional<std::string> describe_utf8_error(ByteView bytes);

}  // namespace qe
