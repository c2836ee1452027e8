// A segment file laid out as pieces that borrow its regions' bytes: the
// header, each region on its 16 KiB boundary, the ChecksumTable and the
// whole-file trailer, with the zero padding between them. Written in order,
// the pieces are the file, so no image of the whole file needs to exist.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "segment/file_system.h"
#include "segment/segment_error.h"
#include "segment/segment_format.h"
#include "segment/segment_meta.h"
#include "segment/segment_writer.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

// The directory version a newly encoded region of `family` gets.
[[nodiscard]] uint16_t current_region_version(uint16_t family);

// One region: its bytes are `pieces` end to end.
struct RegionPieces {
  RegionKind kind{};
  uint16_t version = 0;
  std::vector<ByteView> pieces;
};

struct SegmentFilePlan {
  std::vector<ByteView> pieces;  // the whole file, in order
  uint64_t file_length = 0;
  // What the pieces borrow besides the regions.
  Bytes header;
  Bytes table;
  Bytes trailer;
};

// Header, the regions in list order (encoded, then copied) on 16 KiB
// boundaries, the ChecksumTable over them, then the whole-file trailer. A
// copied region may not repeat a kind listed before it nor be a
// ChecksumTable. The regions' bytes must outlive the plan.
[[nodiscard]] Result<SegmentFilePlan, SegmentError> plan_segment_file(const SegmentImageInfo& info,
                                                                      std::span<const RegionPieces> encoded,
                                                                      std::span<const RegionPieces> copied);

// The pieces end to end in one buffer.
[[nodiscard]] Bytes join_pieces(std::span<const ByteView> pieces);

// write_segment_image for a file given as consecutive pieces of `length`
// bytes in all: the first is written, the rest appended, and the temporary
// file is read back and compared a chunk at a time.
[[nodiscard]] Result<SegmentMeta, SegmentError> write_segment_pieces(StoreFileSystem& fs, std::string_view directory,
                                                                     const SegmentImageInfo& info, SyncMode file_sync,
                                                                     SyncMode directory_sync,
                                                                     std::span<const ByteView> pieces, uint64_t length);

}  // namespace qe
