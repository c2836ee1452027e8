/*
 * Builds the records that queries share for a sealed segment and charges their memory to the
 * segment's accountant. A loader passes its cell and a builder to fill_cache; the builder reads
 * and checks a region, adds up the bytes of the result, reserves them, and returns record and
 * reservation together. A failing builder installs nothing, so a later call starts again. The
 * document-id lookups sit on top: they binary-search the version index for the rows of an id, and
 * the live variant then filters those rows through the alive set.
 */
#include "segment/query_caches.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <roaring/containers/containers.h>

#include "segment/columns_region.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

constexpr const char* kSnapshot = "snapshot";

// Stands for a byte count that does not fit in 64 bits. There is no true figure to report, so the
// unlimited budget fills both number arguments.
StoreError size_overflow() { return StoreError::budget_exceeded(kSnapshot, kUnlimitedBudget, kUnlimitedBudget); }

// Carries the message for a lexical region whose own byte count overflowed;
// load_postings_query_cache wraps it in a postings error.
class LexicalGeometryText final : public Error {
 public:
  std::string message() const override { return "sealed lexical geometry: sealed lexical resident bytes overflow"; }
};

// True when the result fits. On overflow `*out` still receives the wrapped value, so a caller must
// discard it when this returns false. `out` may point at the variable passed as `a`, since the
// operands are taken by value.
bool add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }
bool mul(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// Counts capacity rather than size, since capacity is what the vector has allocated: a vector of
// 4-byte values with 3 in use and room for 10 adds 40 bytes.
template <class T>
bool add_vector(const std::vector<T>& v, uint64_t* total) {
  uint64_t bytes = 0;
  return mul(v.capacity(), sizeof(T), &bytes) && add(*total, bytes, total);
}

// Fills `cell` with the record that `build` makes, unless a concurrent
// caller got there first; the loser's record and reservation are dropped.
template <class T, class Build>
Result<std::shared_ptr<const T>, StoreError> fill_cache(OnceCell<CachedRecord<T>>& cell, const char* name,
                                                        Build build) {
  // The caller gets a share of the record only; the reservation stays in the cell. The charge
  // therefore lasts as long as the cell, not as long as the query.
  if (const CachedRecord<T>* kept = cell.get()) return kept->record;
  // An error from `build` leaves before the offer, so the cell stays empty and a later call builds
  // anew.
  QE_TRY(CachedRecord<T> built, build());
  // Two threads can both find the cell empty and build. If A offers first, B's offer returns A's
  // record, and B's own goes when this function returns. Until then both reservations are held, so
  // the budget can briefly carry the same cache twice.
  const CachedRecord<T>* installed = cell.offer(std::move(built));
  if (installed == nullptr) return Err(StoreError::synchronization(name));
  return installed->record;
}

// Must run before the bytes are counted: it may turn containers into run form and gives back spare
// capacity, both of which change what the bitmap holds.
void shrink(::Roaring& bitmap) {
  bitmap.runOptimize();
  bitmap.shrinkToFit();
}

}  // namespace

Result<std::optional<MemoryReservation>, StoreError> reserve_query_cache_bytes(
    const std::shared_ptr<MemoryAccountant>& accountant, uint64_t bytes) {
  if (!accountant) return std::optional<MemoryReservation>();
  QE_TRY_VOID(reserve_accounted_bytes(*accountant, 0, MemoryComponent::Snapshot));
  QE_TRY(MemoryReservation reservation, MemoryReservation::create(accountant, MemoryComponent::Snapshot));
  // The reservation is created first and then grown to `bytes`. If the growth is refused, the
  // error ends the builder before its record reaches the cell.
  QE_TRY_VOID(reservation.resize(bytes));
  return std::optional<MemoryReservation>(std::move(reservation));
}

bool bitmap_accounted_bytes(const ::Roaring& bitmap, uint64_t* out) {
  // The figures the library's statistics give, read off the containers
  // alone: the statistics also sum every value, which costs what the bitmap
  // holds.
  const roaring_array_t& containers = bitmap.roaring.high_low_container;
  uint64_t array_values = 0, bitsets = 0, run_bytes = 0;
  for (int32_t i = 0; i < containers.size; ++i) {
    // A copy of the type code, because unwrapping a shared (copy-on-write) container overwrites it
    // with the type of the container inside.
    uint8_t type = containers.typecodes[i];
    const void* container = container_unwrap_shared(containers.containers[i], &type);
    if (type == ARRAY_CONTAINER_TYPE_CODE) {
      array_values += static_cast<uint64_t>(container_get_cardinality(container, type));
    } else if (type == BITSET_CONTAINER_TYPE_CODE) {
      ++bitsets;
    } else if (type == RUN_CONTAINER_TYPE_CODE) {
      run_bytes += static_cast<uint64_t>(container_size_in_bytes(container, type));
    }
  }
  uint64_t total = 0;
  uint64_t part = 0;
  // Writes `*out` only when no step overflows. Example: one array container of 100 values and one
  // bitset container give 2 * 32 + 100 * 2 + 65,536 = 65,800 bytes.
  return mul(static_cast<uint64_t>(containers.size), 32, &total) && mul(array_values, 2, &part) &&
         add(total, part, &total) && mul(bitsets, 65536, &part) && add(total, part, &total) &&
         add(total, run_bytes, &total) && (*out = total, true);
}

Result<std::shared_ptr<const AliveQueryCache>, StoreError> load_alive_query_cache(SealedSegment& segment) {
  return fill_cache<AliveQueryCache>(segment.alive_cache, "alive query cache",
                                     [&]() -> Result<CachedRecord<AliveQueryCache>, StoreError> {
    auto decoded = read_alive_region(segment);  // checks rows against the header
    if (!decoded.ok()) return Err(StoreError::segment(decoded.error()));
    auto record = std::make_shared<AliveQueryCache>();
    record->alive = std::move(decoded->alive);
    record->deleted = std::move(decoded->deleted);
    record->row_count = decoded->row_count;
    // Both bitmaps are compacted before they are measured, so the charge matches the containers
    // that the cache keeps.
    shrink(record->alive);
    shrink(record->deleted);
    uint64_t a = 0, d = 0, bytes = 0;
    if (!bitmap_accounted_bytes(record->alive, &a) || !bitmap_accounted_bytes(record->deleted, &d) ||
        !add(a, d, &bytes) || !add(bytes, sizeof(AliveQueryCache), &bytes)) {
      return Err(size_overflow());
    }
    // The size is known only after decoding, so the record already exists when its bytes are
    // reserved. A refusal returns here and frees it.
    QE_TRY(std::optional<MemoryReservation> reservation, reserve_query_cache_bytes(segment.accountant, bytes));
    return CachedRecord<AliveQueryCache>{std::move(record), std::move(reservation)};
  });
}

Result<std::optional<std::shared_ptr<const ParsedLexicalRegion>>, StoreError> load_postings_query_cache(
    SealedSegment& segment) {
  using Out = std::optional<std::shared_ptr<const ParsedLexicalRegion>>;
  // Tested before the cell is touched: a segment without this region gives an empty optional
  // instead of an error, and its cell stays empty.
  if (find_region_entry(segment.header(), RegionKind::Postings) == nullptr) return Out();
  QE_TRY(std::shared_ptr<const ParsedLexicalRegion> region,
         (fill_cache<ParsedLexicalRegion>(segment.postings_cache, "postings query cache",
                                          [&]() -> Result<CachedRecord<ParsedLexicalRegion>, StoreError> {
    auto parsed = read_postings_region(segment);
    if (!parsed.ok()) return Err(StoreError::segment(parsed.error()));
    ParsedLexicalRegion& lexical = **parsed;
    // Tested before `resident_bytes` is used, since that sum means nothing once it has overflowed.
    if (lexical.resident_overflow) {
      return Err(StoreError::segment(SegmentError::postings(std::make_shared<LexicalGeometryText>())));
    }
    uint64_t bytes = 0;
    if (!add(lexical.resident_bytes, kLexicalRegionRecordBytes, &bytes)) return Err(size_overflow());
    QE_TRY(std::optional<MemoryReservation> reservation, reserve_query_cache_bytes(segment.accountant, bytes));
    // The move comes last: `lexical` is emptied into the shared record, so its byte count had to
    // be read and reserved beforehand.
    return CachedRecord<ParsedLexicalRegion>{std::make_shared<const ParsedLexicalRegion>(std::move(lexical)),
                                             std::move(reservation)};
  })));
  return Out(std::move(region));
}

// `versions` is used only by the call that builds. Later calls return the kept index whatever
// bytes they pass, so callers must hand in this segment's own region.
Result<std::shared_ptr<const DocumentVersionIndex>, StoreError> load_document_version_index_cache(
    SealedSegment& segment, ByteView versions) {
  return fill_cache<DocumentVersionIndex>(segment.document_version_index_cache, "document-version index cache",
                                          [&]() -> Result<CachedRecord<DocumentVersionIndex>, StoreError> {
    const uint32_t rows = segment.meta.row_count;
    auto record = std::make_shared<DocumentVersionIndex>();
    // Starts as the identity order 0..rows-1. The fallback sort relies on it for its ties; the
    // keyed sort overwrites it.
    record->rows.resize(rows);
    for (uint32_t r = 0; r < rows; ++r) record->rows[r] = r;
    // The division rounds down, so a partial last entry does not count. For 10 rows of 24 bytes,
    // 240 bytes take this branch and 239 take the other.
    if (versions.size() / kDocumentVersionEntryLen >= rows) {
      // Every entry is present (a validated region). Sort on the leading
      // eight bytes as a big-endian key first, so most comparisons stay in
      // the key array; equal keys fall back to the whole entry, then the row.
      const uint8_t* base = versions.data();
      std::vector<std::pair<uint64_t, uint32_t>> keyed(rows);
      for (uint32_t r = 0; r < rows; ++r) {
        // The swap makes integer order agree with memcmp order. Leading bytes 01 00 .. 00 load as
        // 1 and become 0x0100000000000000, above 00 .. 00 02, which becomes 2; unswapped, the two
        // would sort the other way round. The offset is computed in 64 bits because 24-byte
        // entries pass 4 GiB from row 178,956,971 on.
        keyed[r] = {__builtin_bswap64(load_u64(base + uint64_t{r} * kDocumentVersionEntryLen)), r};
      }
      std::sort(keyed.begin(), keyed.end(), [base](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        const int c = std::memcmp(base + uint64_t{a.second} * kDocumentVersionEntryLen,
                                  base + uint64_t{b.second} * kDocumentVersionEntryLen, kDocumentVersionEntryLen);
        // std::sort is not stable, so the row number settles equal entries. That gives the same
        // order as the stable sort in the other branch.
        return c != 0 ? c < 0 : a.second < b.second;
      });
      // Only the row numbers are kept; the key pairs are scratch and are freed at the end of this
      // branch.
      for (uint32_t i = 0; i < rows; ++i) record->rows[i] = keyed[i].second;
    } else {
      // A row whose entry lies beyond the bytes compares as the empty string.
      auto entry = [&](uint32_t r) -> ByteView {
        const uint64_t at = uint64_t{r} * kDocumentVersionEntryLen;
        // An entry counts whole or not at all. With 50 bytes, rows 0 and 1 have entries, while row
        // 2 would need bytes 48 to 71 and is treated as empty.
        if (at + kDocumentVersionEntryLen > versions.size()) return {};
        return versions.subspan(static_cast<size_t>(at), kDocumentVersionEntryLen);
      };
      // Rows without an entry sort to the front, because an empty string precedes a non-empty one.
      // Stability keeps equal rows in ascending order. The search in lookup_rows_by_document_ids
      // depends on both this placement and the byte order.
      std::stable_sort(record->rows.begin(), record->rows.end(), [&](uint32_t a, uint32_t b) {
        const ByteView ea = entry(a), eb = entry(b);
        return std::lexicographical_compare(ea.begin(), ea.end(), eb.begin(), eb.end());
      });
    }
    // Four bytes per row plus the record. `rows` has 32 bits, so the product stays below 2^34 and
    // needs no overflow check.
    QE_TRY(std::optional<MemoryReservation> reservation,
           reserve_query_cache_bytes(segment.accountant, 4 * uint64_t{rows} + sizeof(DocumentVersionIndex)));
    return CachedRecord<DocumentVersionIndex>{std::move(record), std::move(reservation)};
  });
}

// Finds the id's rows as one contiguous range of the version index, then returns them in row
// order.
Result<std::vector<uint32_t>, StoreError> lookup_rows_by_document_ids(SealedSegment& segment, const DocId& id) {
  auto region = read_document_versions_region(segment);
  if (!region.ok()) return Err(StoreError::segment(region.error()));
  if (!*region) return std::vector<uint32_t>();
  const ByteView versions = **region;
  QE_TRY(std::shared_ptr<const DocumentVersionIndex> index, load_document_version_index_cache(segment, versions));
  // The id of a row's entry; a row beyond the bytes has the empty id, which
  // sorts first.
  auto compare = [&](uint32_t row) -> int {
    const uint64_t at = uint64_t{row} * kDocumentVersionEntryLen;
    // Must agree with the index order, which puts rows lacking a full entry first; otherwise the
    // binary searches below would not see a partitioned range.
    if (at + kDocumentVersionEntryLen > versions.size()) return -1;
    // Compares just the id at the start of the entry. The index is sorted by the whole entry, so
    // rows with equal ids are adjacent whatever bytes follow the id.
    return std::memcmp(versions.data() + at, id.data(), kDocIdSize);
  };
  const auto& rows = index->rows;
  // `lo` is the first row whose id is not below the sought one, `hi` the first above it. For ids
  // A, B, B, C in index order, searching B gives lo = 1 and hi = 3, hence two rows; an absent id
  // gives lo == hi and an empty result.
  const auto lo = std::partition_point(rows.begin(), rows.end(), [&](uint32_t r) { return compare(r) < 0; });
  const auto hi = std::partition_point(rows.begin(), rows.end(), [&](uint32_t r) { return compare(r) <= 0; });
  // Keeps a negative distance from becoming a huge unsigned count below.
  if (hi < lo) return Err(StoreError::segment(SegmentError::geometry("document-id index range is invalid")));
  std::vector<uint32_t> out;
  const uint64_t count = static_cast<uint64_t>(hi - lo);
  try {
    out.assign(lo, hi);
  } catch (const std::bad_alloc&) {
    return Err(StoreError::allocation_failed("document-id rows", 4 * count));
  }
  // Within one id the index is ordered by the rest of the entry, not by row, so the ascending
  // order promised to callers has to be restored.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<uint64_t>, StoreError> find_live_rows_by_document_ids(SealedSegment& segment, const DocId& id) {
  QE_TRY(std::vector<uint32_t> rows, lookup_rows_by_document_ids(segment, id));
  QE_TRY(std::shared_ptr<const AliveQueryCache> alive, load_alive_query_cache(segment));
  std::vector<uint64_t> out;
  try {
    // Room for all the candidates is taken up front, so the loop below does not allocate, and an
    // allocation failure surfaces here as a StoreError.
    out.reserve(rows.size());
  } catch (const std::bad_alloc&) {
    return Err(StoreError::allocation_failed("document-id rows", 8 * uint64_t{rows.size()}));
  }
  // Filtering keeps the ascending order of `rows`. An id whose rows are all deleted gives an empty
  // vector, not an error.
  for (uint32_t r : rows) {
    if (alive->alive.contains(r)) out.push_back(r);
  }
  return out;
}

Result<EncodedColumns, SegmentError> read_columns_region(const SealedSegment& segment) {
  QE_TRY(ByteView region, read_verified_region(segment, RegionKind::Columns));
  QE_TRY(EncodedColumns columns, decode_columns_region(region, segment.schema.get()));
  // Decoding checks the region by itself; this ties it to the segment, whose header defines which
  // row numbers exist.
  if (columns.row_count != segment.meta.row_count) {
    return Err(SegmentError::geometry("column rows " + num(columns.row_count) + ", header rows " +
                                      num(segment.meta.row_count)));
  }
  return columns;
}

// `*out` is written only on success; a partial sum stays in the local `total`.
bool columns_accounted_bytes(const EncodedColumns& columns, uint64_t* out) {
  uint64_t total = sizeof(EncodedColumns);
  if (!add_vector(columns.schema.columns(), &total) || !add_vector(columns.columns, &total)) return false;
  // The vectors above account for the definition objects themselves; this adds the characters of
  // their names.
  for (const ColumnDefinition& d : columns.schema.columns()) {
    if (!add(total, d.name.capacity(), &total)) return false;
  }
  // The column objects are counted above through the capacity of `columns.columns`. What remains
  // is the storage that they own: the presence bitmap and the value vectors.
  for (const EncodedColumn& column : columns.columns) {
    uint64_t bitmap = 0;
    if (!bitmap_accounted_bytes(column_presence(column), &bitmap) || !add(total, bitmap, &total)) return false;
    // The last branch suits column types whose data lies in a single `values` vector. A type with
    // further vectors needs its own branch, or their bytes would go uncharged.
    const bool ok = std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, DictionaryColumn>) {
            return add_vector(c.codes16, &total) && add_vector(c.codes32, &total) &&
                   add_vector(c.entry_ends, &total) && add_vector(c.entry_bytes, &total);
          } else if constexpr (std::is_same_v<C, RawStringColumn>) {
            return add_vector(c.row_ends, &total) && add_vector(c.bytes, &total);
          } else {
            return add_vector(c.values, &total);
          }
        },
        column);
    if (!ok) return false;
  }
  *out = total;
  return true;
}

Result<std::shared_ptr<const ColumnsQueryCache>, StoreError> load_columns_query_cache(SealedSegment& segment) {
  return fill_cache<ColumnsQueryCache>(segment.columns_cache, "columns query cache",
                                       [&]() -> Result<CachedRecord<ColumnsQueryCache>, StoreError> {
    auto decoded = read_columns_region(segment);
    if (!decoded.ok()) return Err(StoreError::segment(decoded.error()));
    auto record = std::make_shared<EncodedColumns>(std::move(decoded).value());
    // Presence bitmaps are compacted while the record is still private to this builder; once
    // offered, it is shared as const.
    for (EncodedColumn& column : record->columns) {
      std::visit([](auto& c) { shrink(c.presence); }, column);
    }
    uint64_t bytes = 0;
    if (!columns_accounted_bytes(*record, &bytes)) return Err(size_overflow());
    QE_TRY(std::optional<MemoryReservation> reservation, reserve_query_cache_bytes(segment.accountant, bytes));
    return CachedRecord<ColumnsQueryCache>{std::move(record), std::move(reservation)};
  });
}

Result<std::shared_ptr<const Int8FactorsQueryCache>, StoreError> load_int8_factors_query_cache(
    SealedSegment& segment) {
  return fill_cache<Int8FactorsQueryCache>(segment.int8_factors_cache, "Int8 factors query cache",
                                           [&]() -> Result<CachedRecord<Int8FactorsQueryCache>, StoreError> {
    auto read = read_vector_region_header(segment, RegionKind::VectorFactors);
    if (!read.ok()) return Err(StoreError::segment(read.error()));
    // The view is built from the header read just above, so a bad header ends the load before a
    // factor is touched.
    auto factors = view_int8_factors(segment, read.value());
    if (!factors.ok()) return Err(StoreError::segment(factors.error()));
    auto record = std::make_shared<Int8FactorsQueryCache>();
    // Reserving the exact count avoids spare room from regrowth, which add_vector would charge
    // because it counts capacity.
    record->factors.reserve(factors.value().size());
    for (const Int8FactorWords& f : factors.value()) {
      // The finite test has to accompany the sign test, since NaN < 0 is false and would pass.
      // (0.5, -3) is accepted; (-0.5, 0) is refused. A single bad pair fails the whole load, and
      // nothing is cached.
      if (!std::isfinite(f[0]) || f[0] < 0.0f || !std::isfinite(f[1]))
        return Err(StoreError::segment(SegmentError::geometry("Int8 factor is not finite and non-negative")));
      record->factors.push_back(f);
    }
    uint64_t bytes = sizeof(Int8FactorsQueryCache);
    if (!add_vector(record->factors, &bytes)) return Err(size_overflow());
    QE_TRY(std::optional<MemoryReservation> reservation, reserve_query_cache_bytes(segment.accountant, bytes));
    return CachedRecord<Int8FactorsQueryCache>{std::move(record), std::move(reservation)};
  });
}

}  // namespace qe
