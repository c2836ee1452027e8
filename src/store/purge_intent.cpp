/*
 * Stores a decided purge as one framed file and reads, finds and removes it again. Writing goes
 * through a temporary file, a sync, a rename and a directory sync, so the final name appears only
 * after the whole image has been written. The presence of that final name is what marks a purge as
 * pending. Decoding checks the layout but does not recompute the digest from the ids; that
 * comparison is left to the caller.
 */
#include "store/purge_intent.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "segment/file_frame.h"
#include "sys/checksum.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

// 8 bytes of digest, 4 of id count and 4 reserved; the ids follow without gaps.
constexpr uint64_t kPayloadFixedBytes = 16;

PurgeError io_failure(std::string_view path, const IoError& error) {
  return PurgeError::from_store(StoreError::io(std::string(path), error));
}

}  // namespace

Result<Bytes, PurgeError> encode_purge_intent(uint64_t digest, std::span<const DocId> ids) {
  // Must precede the narrowing cast below, which would turn a count of 2^32 + 1 into 1.
  if (ids.size() > std::numeric_limits<uint32_t>::max())
    return Err(PurgeError::intent_decode("purge id count exceeds u32"));
  Bytes payload;
  payload.reserve(kPayloadFixedBytes + kDocIdSize * ids.size());
  append_u64(payload, digest);
  append_u32(payload, static_cast<uint32_t>(ids.size()));
  // The reserved word; decode_purge_intent refuses any value but 0.
  append_u32(payload, 0);
  for (const DocId& id : ids) append_bytes(payload, ByteView(id.data(), id.size()));
  return encode_single_block_file(kFamilyPurgeIntent, 0, payload);
}

Result<PurgeIntent, PurgeError> decode_purge_intent(std::string_view path, ByteView bytes) {
  auto frame = read_single_block_file(path, kFamilyPurgeIntent, bytes);
  if (!frame.ok())
    return Err(PurgeError::Intent{{std::make_shared<FormatError>(std::move(frame).error())}});
  // The frame reader hands the header's flags back unjudged; an intent is
  // only ever written with flags 0, and its frame check refuses any other.
  if (const uint32_t flags = frame.value().header.flags; flags != 0)
    return Err(PurgeError::Intent{{std::make_shared<FormatError>(
        std::string(path), FormatCheck::HeaderLength,
        "single-block header flags must be 0, got " + std::to_string(flags))}});
  const ByteView payload = frame.value().payload;
  // Each check names the first field that does not fit: a 10-byte payload reports "u32 at 8 is
  // truncated". After all three, the fixed-offset loads below stay inside the payload.
  if (payload.size() < 8) return Err(PurgeError::intent_decode("u64 at 0 is truncated"));
  if (payload.size() < 12) return Err(PurgeError::intent_decode("u32 at 8 is truncated"));
  if (payload.size() < 16) return Err(PurgeError::intent_decode("u32 at 12 is truncated"));
  const uint32_t count = load_u32(payload.data() + 8);
  if (load_u32(payload.data() + 12) != 0)
    return Err(PurgeError::intent_decode("purge intent reserved field is non-zero"));
  // The count is widened first so the product cannot wrap at 32 bits. Requiring equality refuses
  // trailing bytes as well as missing ones, and comes before the resize, so a damaged count cannot
  // cause a huge allocation.
  const uint64_t expected = kPayloadFixedBytes + kDocIdSize * uint64_t{count};
  if (payload.size() != expected)
    return Err(PurgeError::intent_decode("purge intent bytes " + std::to_string(payload.size()) + ", expected " +
                                         std::to_string(expected)));
  PurgeIntent intent;
  intent.digest = load_u64(payload.data());
  intent.ids.resize(count);
  for (uint32_t i = 0; i < count; ++i)
    std::copy_n(payload.data() + kPayloadFixedBytes + kDocIdSize * i, kDocIdSize, intent.ids[i].begin());
  return intent;
}

// A failure before the rename can leave the temporary file but no pending purge, because
// purge_intent_exists looks only at the final name.
Result<void, PurgeError> write_purge_intent(StoreFileSystem& fs, std::string_view store_path, uint64_t digest,
                                            std::span<const DocId> ids, SyncMode file_sync,
                                            SyncMode directory_sync) {
  QE_TRY(Bytes image, encode_purge_intent(digest, ids));
  const std::string temp = join_store_path(store_path, kPurgeIntentTempFileName);
  if (auto written = fs.write_file(temp, image); !written.ok()) return Err(io_failure(temp, written.error()));
  // The contents are synced before the rename; in the other order a crash could leave the final
  // name on incomplete data.
  if (auto synced = sync_file_with_mode(fs, temp, file_sync); !synced.ok())
    return Err(io_failure(temp, synced.error()));
  const std::string target = join_store_path(store_path, kPurgeIntentFileName);
  if (auto renamed = fs.rename(temp, target); !renamed.ok()) return Err(io_failure(target, renamed.error()));
  // Makes the rename itself durable. If this sync fails, the caller gets an error although the
  // intent already stands under its final name.
  return sync_store_directory(fs, store_path, directory_sync);
}

Result<PurgeIntent, PurgeError> read_purge_intent(StoreFileSystem& fs, std::string_view store_path) {
  const std::string path = join_store_path(store_path, kPurgeIntentFileName);
  auto bytes = fs.read_file(path);
  if (!bytes.ok()) return Err(io_failure(path, bytes.error()));
  return decode_purge_intent(path, bytes.value());
}

Result<void, PurgeError> remove_purge_intent(StoreFileSystem& fs, std::string_view store_path,
                                             SyncMode directory_sync) {
  const std::string path = join_store_path(store_path, kPurgeIntentFileName);
  if (auto removed = fs.remove_file(path); !removed.ok()) return Err(io_failure(path, removed.error()));
  // Without the directory sync a crash could bring the removed intent back, and the next writable
  // open would run the purge again.
  return sync_store_directory(fs, store_path, directory_sync);
}

Result<bool, PurgeError> purge_intent_exists(StoreFileSystem& fs, std::string_view store_path) {
  const std::string path = join_store_path(store_path, kPurgeIntentFileName);
  auto length = fs.file_len(path);
  if (length.ok()) return true;
  // Only NotFound means no purge is pending. Other errors are passed on, so a failed lookup is not
  // mistaken for a free slot. The contents are not read, so a damaged intent also counts as
  // present.
  if (length.error().kind() == IoErrorKind::NotFound) return false;
  return Err(io_failure(path, length.error()));
}

// Hashes the generation and then the ids in the order given, so the same ids in another order give
// another token; callers need one fixed order. An empty list hashes the generation alone.
uint64_t compute_purge_token(uint64_t generation, std::span<const DocId> ids) {
  Xxh3Stream stream;
  uint8_t word[8];
  store_u64(word, generation);
  stream.update(word, sizeof word);
  for (const DocId& id : ids) stream.update(id.data(), id.size());
  return stream.digest();
}

Result<void, PurgeError> sync_store_directory(StoreFileSystem& fs, std::string_view store_path,
                                              SyncMode directory_sync) {
  if (auto synced = sync_directory_with_mode(fs, store_path, directory_sync); !synced.ok())
    return Err(io_failure(store_path, synced.error()));
  return Ok{};
}

Result<void, StoreError> write_namespace_purge_obligation(StoreFileSystem& fs, std::string_view store_directory,
                                                          uint64_t digest, std::span<const DocId> ids) {
  // Both syncs are Full here, whatever modes the store itself is set to.
  auto written = write_purge_intent(fs, store_directory, digest, ids, SyncMode::Full, SyncMode::Full);
  if (written.ok()) return Ok{};
  // Only the message text is carried over; the kind of the purge error is not.
  return Err(StoreError::purge_recovery(written.error().message()));
}

}  // namespace qe
