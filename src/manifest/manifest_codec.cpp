/*
 * Converts a manifest to and from its file image. The payload is a fixed prefix, an alias block,
 * the segments, the epochs, the columns and an optional block of clustering ranges, in that order
 * and without offsets, so the encoder and the decoder must change together. Encoding appends to
 * one buffer and frames it at the end; decoding unwraps the frame and moves a bounds-checked
 * cursor through the payload. The first failure ends either direction, and no partial result is
 * returned.
 */
#include "manifest/manifest_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "manifest/epoch_registry.h"
#include "segment/file_frame.h"
#include "sys/utf8_check.h"

namespace qe {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
// Two u64 fields (generation, absorbed sequence) and four u32 fields (three counts, one reserved):
// 16 + 16 = 32.
constexpr size_t kPrefixBytes = 32;
// Tag 1, padding 7 and two u64 halves: 8 + 16 = 24. The block is present even without an alias.
constexpr size_t kAliasBlockBytes = 24;
// Id 16, rows 4, scheme 2, reserved 2, dims 4, file size 8 and the tagged epoch 16 add up to 52.
constexpr size_t kSegmentEntryBytes = 52;
// Identity 16, two descriptors of at least 34 bytes each and a 4-byte length: 16 + 68 + 4 = 88,
// reached when every text and byte field is empty and no OS build is given.
constexpr size_t kMinRegistryEntryBytes = 88;
// Id 4, type 2, nullable 2 and the length of an empty name 4.
constexpr size_t kMinColumnEntryBytes = 12;
constexpr size_t kRangeEntryBytes = 24;
constexpr uint8_t kRangeTag[4] = {'T', 'S', 'R', '1'};

ManifestError decode_error(std::string text) { return ManifestError::decode(std::move(text)); }

bool all_zero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

ByteView text_bytes(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// ---- encoding ----

Result<void, ManifestError> check_u32_length(uint64_t n, const char* label) {
  if (n > kU32Max) return Err(decode_error(std::string(label) + " length exceeds u32"));
  return Ok{};
}

// The length is checked before anything is appended, so the cast to u32 cannot cut it.
Result<void, ManifestError> append_prefixed(Bytes& out, ByteView bytes) {
  QE_TRY_VOID(check_u32_length(bytes.size(), "byte field"));
  append_u32(out, static_cast<uint32_t>(bytes.size()));
  append_bytes(out, bytes);
  return Ok{};
}

Result<void, ManifestError> append_text(Bytes& out, const std::string& s) {
  const ByteView bytes = text_bytes(s);
  // The decoder's text() refuses invalid UTF-8, so it must be refused here too or the written file
  // could not be read back.
  if (auto failure = find_utf8_failure(bytes)) {
    return Err(decode_error("invalid UTF-8: " + failure->describe()));
  }
  return append_prefixed(out, bytes);
}

// Holds the same limits and messages as the checks inside decode_descriptor; a new runtime or
// compute unit value has to be admitted in both places.
Result<void, ManifestError> check_descriptor_ranges(const ModelDescriptor& d) {
  if (d.normalization > 1) {
    return Err(decode_error("unknown embedding normalization " + std::to_string(d.normalization)));
  }
  if (d.runtime < 1 || d.runtime > 3) {
    return Err(decode_error("unknown embedding runtime " + std::to_string(d.runtime)));
  }
  if (d.compute_units < 1 || d.compute_units > 4) {
    return Err(decode_error("unknown embedding compute units " + std::to_string(d.compute_units)));
  }
  return Ok{};
}

Result<void, ManifestError> append_descriptor(Bytes& out, const ModelDescriptor& d) {
  QE_TRY_VOID(check_descriptor_ranges(d));
  QE_TRY_VOID(append_text(out, d.model_id));
  QE_TRY_VOID(append_text(out, d.model_version));
  QE_TRY_VOID(append_prefixed(out, d.model_data));
  append_u32(out, d.dimensions);
  append_u16(out, d.normalization);
  QE_TRY_VOID(append_text(out, d.prompt_prefix));
  append_u32(out, d.model_param);
  append_u16(out, d.runtime);
  append_u16(out, d.compute_units);
  // One presence byte and three zero bytes; the text follows only when the tag is 1. An empty
  // build string is still present and is written as tag 1 with length 0.
  append_u8(out, d.os_build ? 1 : 0);
  append_u8(out, 0);
  append_u8(out, 0);
  append_u8(out, 0);
  if (d.os_build) QE_TRY_VOID(append_text(out, *d.os_build));
  return Ok{};
}

// Writes 16 bytes whether or not there is a value, which keeps segment entries at a fixed size. An
// absent value must be written as zero, because the decoder refuses tag 0 with a non-zero id.
void append_tagged_u64(Bytes& out, bool present, uint64_t value) {
  append_u8(out, present ? 1 : 0);
  for (int i = 0; i < 7; ++i) append_u8(out, 0);
  append_u64(out, present ? value : 0);
}

// ---- decoding ----

// Reads payload fields in order, reporting truncation with the field's
// offset, its width and the payload length.
class PayloadCursor {
 public:
  explicit PayloadCursor(ByteView payload) : p_(payload) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return p_.size() - pos_; }

  // Returns a view into the payload, not a copy, so the payload must outlive it. A failed call
  // leaves the position unchanged.
  Result<ByteView, ManifestError> take(uint64_t n) {
    // Comparing with what remains avoids an overflowing pos_ + n, and keeps pos_ from passing the
    // end. In a 40-byte payload at position 36, take(8) finds 4 bytes left and reports "payload
    // truncated at 36, need 8, total 40".
    if (n > remaining()) {
      return Err(decode_error("payload truncated at " + std::to_string(pos_) + ", need " +
                              std::to_string(n) + ", total " + std::to_string(p_.size())));
    }
    ByteView out = p_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  Result<uint8_t, ManifestError> u8() {
    QE_TRY(ByteView b, take(1));
    return b[0];
  }
  Result<uint16_t, ManifestError> u16() {
    QE_TRY(ByteView b, take(2));
    return load_u16(b.data());
  }
  Result<uint32_t, ManifestError> u32() {
    QE_TRY(ByteView b, take(4));
    return load_u32(b.data());
  }
  Result<uint64_t, ManifestError> u64() {
    QE_TRY(ByteView b, take(8));
    return load_u64(b.data());
  }
  Result<int64_t, ManifestError> i64() {
    QE_TRY(const uint64_t v, u64());
    // Undoes the encoder's cast to uint64_t, so negative timestamps come back unchanged.
    return static_cast<int64_t>(v);
  }
  // u32 length, then that many bytes.
  Result<ByteView, ManifestError> prefixed() {
    QE_TRY(const uint32_t length, u32());
    // The length comes from the file; take refuses one larger than the rest of the payload before
    // a caller copies anything.
    return take(length);
  }
  Result<std::string, ManifestError> text() {
    QE_TRY(ByteView bytes, prefixed());
    if (auto failure = find_utf8_failure(bytes)) {
      return Err(decode_error("invalid UTF-8: " + failure->describe()));
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

 private:
  ByteView p_;
  size_t pos_ = 0;
};

// Reads one 52-byte entry in the order the encoder writes it. The clustering range is not part of
// the entry; decode_range_extension sets it later if the file has that block.
Result<SegmentMeta, ManifestError> decode_segment_entry(PayloadCursor& c) {
  SegmentMeta meta;
  QE_TRY(ByteView id, c.take(16));
  std::memcpy(meta.id.bytes.data(), id.data(), 16);
  QE_TRY(meta.row_count, c.u32());
  QE_TRY(const uint16_t scheme, c.u16());
  // Checked before the cast, so the enum never receives a number the check refuses.
  if (auto checked = check_quantization_scheme(scheme); !checked.ok()) {
    return Err(decode_error(checked.error().message()));
  }
  meta.scheme = static_cast<QuantizationScheme>(scheme);
  QE_TRY(const uint16_t reserved, c.u16());
  if (reserved != 0) return Err(decode_error("segment reserved field is non-zero"));
  QE_TRY(meta.dims, c.u32());
  QE_TRY(meta.file_size, c.u64());
  QE_TRY(const uint8_t tag, c.u8());
  QE_TRY(ByteView tag_reserved, c.take(7));
  QE_TRY(const uint64_t epoch, c.u64());
  if (!all_zero(tag_reserved)) return Err(decode_error("segment epoch reserved bytes are non-zero"));
  // Each state has one accepted byte form: tag 0 demands a zero id. Tag 1 with id 0 is valid and
  // means a present epoch numbered zero, which differs from no epoch.
  if (tag == 0) {
    if (epoch != 0) return Err(decode_error("absent segment epoch tag carries a non-zero id"));
  } else if (tag == 1) {
    meta.epoch_id = epoch;
  } else {
    return Err(decode_error("unknown segment epoch presence tag " + std::to_string(tag)));
  }
  return meta;
}

// Mirrors append_descriptor field by field. Each range is checked as soon as its field is read, so
// a bad value is reported ahead of any damage further on.
Result<ModelDescriptor, ManifestError> decode_descriptor(PayloadCursor& c) {
  ModelDescriptor d;
  QE_TRY(d.model_id, c.text());
  QE_TRY(d.model_version, c.text());
  QE_TRY(ByteView data, c.prefixed());
  d.model_data.assign(data.begin(), data.end());
  QE_TRY(d.dimensions, c.u32());
  QE_TRY(d.normalization, c.u16());
  if (d.normalization > 1) {
    return Err(decode_error("unknown embedding normalization " + std::to_string(d.normalization)));
  }
  QE_TRY(d.prompt_prefix, c.text());
  QE_TRY(d.model_param, c.u32());
  QE_TRY(d.runtime, c.u16());
  if (d.runtime < 1 || d.runtime > 3) {
    return Err(decode_error("unknown embedding runtime " + std::to_string(d.runtime)));
  }
  QE_TRY(d.compute_units, c.u16());
  if (d.compute_units < 1 || d.compute_units > 4) {
    return Err(decode_error("unknown embedding compute units " + std::to_string(d.compute_units)));
  }
  QE_TRY(const uint8_t tag, c.u8());
  QE_TRY(ByteView reserved, c.take(3));
  if (!all_zero(reserved)) {
    return Err(decode_error("embedding OS-build reserved bytes are non-zero"));
  }
  if (tag > 1) {
    return Err(decode_error("unknown embedding OS-build presence tag " + std::to_string(tag)));
  }
  if (tag == 1) {
    QE_TRY(d.os_build, c.text());
  }
  return d;
}

// The identity is taken as stored; whether it matches the declaration is settled by
// build_epoch_registry once the whole manifest is decoded.
Result<EpochRegistryEntry, ManifestError> decode_registry_entry(PayloadCursor& c) {
  EpochRegistryEntry entry;
  QE_TRY(entry.identity.embedding, c.u64());
  QE_TRY(entry.identity.tokenizer, c.u64());
  QE_TRY(entry.declaration.first, decode_descriptor(c));
  QE_TRY(entry.declaration.second, decode_descriptor(c));
  QE_TRY(ByteView bytes, c.prefixed());
  entry.declaration.declaration_bytes.assign(bytes.begin(), bytes.end());
  return entry;
}

Result<ColumnDefinition, ManifestError> decode_column(PayloadCursor& c) {
  ColumnDefinition column;
  QE_TRY(column.id, c.u32());
  QE_TRY(const uint16_t code, c.u16());
  const auto type = column_type_from_code(code);
  if (!type) return Err(decode_error("unknown column type " + std::to_string(code)));
  column.column_type = *type;
  QE_TRY(const uint16_t nullable, c.u16());
  if (nullable > 1) return Err(decode_error("invalid nullable flag " + std::to_string(nullable)));
  column.nullable = nullable == 1;
  QE_TRY(column.name, c.text());
  return column;
}

// Reads the optional block after the columns and gives each already decoded segment its range.
// Ranges carry no segment id: they match by position, so the segments must still be in file order.
Result<void, ManifestError> decode_range_extension(PayloadCursor& c,
                                                   std::vector<SegmentMeta>& segments) {
  QE_TRY(ByteView tag, c.take(4));
  if (std::memcmp(tag.data(), kRangeTag, 4) != 0) {
    return Err(decode_error("unknown manifest extension after schema"));
  }
  QE_TRY(const uint32_t count, c.u32());
  if (count != segments.size()) {
    return Err(decode_error("clustering range count " + std::to_string(count) +
                            " does not match segment count " + std::to_string(segments.size())));
  }
  // The product is formed in 64 bits, where 24 times the largest u32 still fits. Three segments
  // need exactly 72 bytes; demanding equality means the loop below can neither run short nor leave
  // bytes over.
  const uint64_t expected = kRangeEntryBytes * uint64_t{count};
  if (c.remaining() != expected) {
    return Err(decode_error("clustering range extension has " + std::to_string(c.remaining()) +
                            " bytes, expected " + std::to_string(expected)));
  }
  for (SegmentMeta& segment : segments) {
    QE_TRY(const uint8_t kind, c.u8());
    QE_TRY(ByteView reserved, c.take(7));
    QE_TRY(const int64_t min_ts, c.i64());
    QE_TRY(const int64_t max_ts, c.i64());
    if (!all_zero(reserved)) {
      return Err(decode_error("clustering range reserved bytes are non-zero"));
    }
    // Kinds 0 (unstamped) and 1 (empty) have no bounds, so their two bound fields must be zero.
    if (kind <= 1) {
      if (min_ts != 0 || max_ts != 0) {
        return Err(decode_error("clustering range tag " + std::to_string(kind) +
                                " requires zero bounds"));
      }
      segment.clustering_key_range = kind == 0 ? TimeBounds::unstamped() : TimeBounds::empty();
    } else if (kind == 2) {
      // Both bounds are inclusive, so 5..=5 is a valid range of one timestamp while 6..=5 is
      // refused.
      if (min_ts > max_ts) {
        return Err(decode_error("clustering range " + std::to_string(min_ts) + "..=" +
                                std::to_string(max_ts) + " is inverted"));
      }
      segment.clustering_key_range = TimeBounds::bounded(min_ts, max_ts);
    } else {
      return Err(decode_error("unknown clustering range tag " + std::to_string(kind)));
    }
  }
  return Ok{};
}

}  // namespace

Result<Bytes, ManifestError> encode_manifest_payload(const Manifest& m) {
  // Runs before any byte is produced, so a manifest whose stored fingerprints, alias or segment
  // tags disagree is never encoded.
  QE_TRY_VOID(build_epoch_registry(m));
  const auto& columns = m.schema.columns();
  // The first schema column is left out of the file, so four columns are counted as three. The
  // test for an empty schema keeps 0 - 1 from wrapping to a huge count.
  const size_t column_count = columns.empty() ? 0 : columns.size() - 1;
  QE_TRY_VOID(check_u32_length(m.segments.size(), "segments"));
  QE_TRY_VOID(check_u32_length(m.epochs.size(), "epochs"));
  QE_TRY_VOID(check_u32_length(column_count, "schema columns"));

  Bytes p;
  // A size estimate to limit reallocation, not a bound: longer texts simply grow the buffer. The 8
  // is the range block's tag and count. One segment, one epoch and two stored columns reserve 32 +
  // 24 + 52 + 88 + 64 + 8 + 24 = 292 bytes.
  p.reserve(kPrefixBytes + kAliasBlockBytes + kSegmentEntryBytes * m.segments.size() +
            kMinRegistryEntryBytes * m.epochs.size() + 32 * column_count + 8 +
            kRangeEntryBytes * m.segments.size());
  append_u64(p, m.generation);
  append_u64(p, m.absorbed_seq);
  append_u32(p, static_cast<uint32_t>(m.segments.size()));
  append_u32(p, static_cast<uint32_t>(m.epochs.size()));
  append_u32(p, static_cast<uint32_t>(column_count));
  append_u32(p, 0);
  const bool has_alias = m.published_alias.has_value();
  append_u8(p, has_alias ? 1 : 0);
  for (int i = 0; i < 7; ++i) append_u8(p, 0);
  append_u64(p, has_alias ? m.published_alias->embedding : 0);
  append_u64(p, has_alias ? m.published_alias->tokenizer : 0);

  bool needs_ranges = false;
  for (const SegmentMeta& s : m.segments) {
    const uint16_t scheme = scheme_number(s.scheme);
    if (auto checked = check_quantization_scheme(scheme); !checked.ok()) {
      return Err(decode_error(checked.error().message()));
    }
    append_bytes(p, s.id.bytes);
    append_u32(p, s.row_count);
    append_u16(p, scheme);
    append_u16(p, 0);
    append_u32(p, s.dims);
    append_u64(p, s.file_size);
    append_tagged_u64(p, s.epoch_id.has_value(), s.epoch_id.value_or(0));
    // One segment with a range other than unstamped is enough to write the block, which then holds
    // an entry for every segment. If all are unstamped the block is omitted and the payload ends
    // after the columns.
    if (s.clustering_key_range.kind != TimeBounds::Kind::Unstamped) needs_ranges = true;
  }
  for (const EpochRegistryEntry& e : m.epochs) {
    append_u64(p, e.identity.embedding);
    append_u64(p, e.identity.tokenizer);
    QE_TRY_VOID(append_descriptor(p, e.declaration.first));
    QE_TRY_VOID(append_descriptor(p, e.declaration.second));
    QE_TRY_VOID(append_prefixed(p, e.declaration.declaration_bytes));
  }
  // Starts at 1 to match column_count, which leaves out the first column.
  for (size_t i = 1; i < columns.size(); ++i) {
    const ColumnDefinition& c = columns[i];
    append_u32(p, c.id);
    append_u16(p, column_type_code(c.column_type));
    append_u16(p, c.nullable ? 1 : 0);
    QE_TRY_VOID(append_text(p, c.name));
  }
  if (needs_ranges) {
    QE_TRY_VOID(check_u32_length(m.segments.size(), "clustering ranges"));
    append_bytes(p, ByteView(kRangeTag, 4));
    append_u32(p, static_cast<uint32_t>(m.segments.size()));
    for (const SegmentMeta& s : m.segments) {
      const TimeBounds& r = s.clustering_key_range;
      const bool bounded = r.kind == TimeBounds::Kind::Bounded;
      if (bounded && r.min_ts > r.max_ts) {
        return Err(decode_error("segment " + s.id.hex() + " clustering range " +
                                std::to_string(r.min_ts) + "..=" + std::to_string(r.max_ts) +
                                " is inverted"));
      }
      // The enum's numeric value goes into the file, where the decoder reads 0 as unstamped, 1 as
      // empty and 2 as bounded; renumbering the kinds would change the format.
      append_u8(p, static_cast<uint8_t>(r.kind));
      for (int i = 0; i < 7; ++i) append_u8(p, 0);
      // Bounds of an unbounded kind are written as zero whatever the fields hold, since the
      // decoder refuses anything else.
      append_u64(p, static_cast<uint64_t>(bounded ? r.min_ts : 0));
      append_u64(p, static_cast<uint64_t>(bounded ? r.max_ts : 0));
    }
  }
  return encode_single_block_file(kFamilyManifest, 0, p);
}

Result<Manifest, ManifestError> decode_manifest_payload(std::string_view artifact,
                                                        ByteView file) {
  auto framed = read_single_block_file(artifact, kFamilyManifest, file);
  if (!framed.ok()) return Err(ManifestError::format(std::move(framed).error()));
  // The cursor keeps only a view, so the payload bytes must stay valid until decoding is done.
  PayloadCursor c(framed.value().payload);

  Manifest m;
  QE_TRY(m.generation, c.u64());
  QE_TRY(m.absorbed_seq, c.u64());
  QE_TRY(const uint32_t segment_count, c.u32());
  QE_TRY(const uint32_t epoch_count, c.u32());
  QE_TRY(const uint32_t column_count, c.u32());
  QE_TRY(const uint32_t reserved, c.u32());
  if (reserved != 0) return Err(decode_error("manifest reserved field is non-zero"));

  QE_TRY(const uint8_t alias_tag, c.u8());
  QE_TRY(ByteView alias_reserved, c.take(7));
  QE_TRY(const uint64_t alias_embedding, c.u64());
  QE_TRY(const uint64_t alias_tokenizer, c.u64());
  if (!all_zero(alias_reserved)) return Err(decode_error("epoch alias reserved bytes are non-zero"));
  // As with segment tags, an absent alias must have zero halves, while tag 1 accepts any pair,
  // including zeros. Whether the pair names an entry is checked at the end.
  if (alias_tag == 0) {
    if (alias_embedding != 0 || alias_tokenizer != 0) {
      return Err(decode_error("absent epoch alias carries non-zero identity bytes"));
    }
  } else if (alias_tag == 1) {
    m.published_alias = EpochIdentity{alias_embedding, alias_tokenizer};
  } else {
    return Err(decode_error("unknown epoch alias presence tag " + std::to_string(alias_tag)));
  }

  // The counts come from the file: reserve only what the bytes can hold.
  m.segments.reserve(std::min<size_t>(segment_count, c.remaining() / kSegmentEntryBytes));
  // An overstated count fails with a truncation error once the bytes run out. With 104 bytes left,
  // room for at most 104 / 52 = 2 segments is reserved, however large the count is.
  for (uint32_t i = 0; i < segment_count; ++i) {
    QE_TRY(SegmentMeta segment, decode_segment_entry(c));
    m.segments.push_back(std::move(segment));
  }
  m.epochs.reserve(std::min<size_t>(epoch_count, c.remaining() / kMinRegistryEntryBytes));
  for (uint32_t i = 0; i < epoch_count; ++i) {
    QE_TRY(EpochRegistryEntry entry, decode_registry_entry(c));
    m.epochs.push_back(std::move(entry));
  }
  std::vector<ColumnDefinition> columns;
  columns.reserve(std::min<size_t>(column_count, c.remaining() / kMinColumnEntryBytes));
  for (uint32_t i = 0; i < column_count; ++i) {
    QE_TRY(ColumnDefinition column, decode_column(c));
    columns.push_back(std::move(column));
  }
  // No flag announces the range block: bytes left after the last column are taken to be one, and
  // its tag decides.
  if (c.remaining() > 0) QE_TRY_VOID(decode_range_extension(c, m.segments));
  if (c.remaining() > 0) {
    return Err(decode_error(std::to_string(c.remaining()) + " trailing payload bytes"));
  }

  // The columns are validated as a set after all are read, and a schema failure is reported as a
  // decode error.
  auto schema = validate_column_definitions(std::move(columns));
  if (!schema.ok()) return Err(decode_error(schema.error().message()));
  m.schema = std::move(schema).value();

  // Has to come last, because it compares the alias, the epochs and the segment tags with one
  // another and recomputes every embedding fingerprint.
  QE_TRY_VOID(build_epoch_registry(m));
  return m;
}

}  // namespace qe
