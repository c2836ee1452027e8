/*
 * Turns the working state of a refinement pass into a checksummed byte image and back, and stores
 * or removes that image as a file. The encoder computes the full length first, appends header,
 * graph and auxiliary data in a fixed order, and refuses to return an image of any other length.
 * The reader checks length, magic and checksum, then the header, the total size and the graph
 * rows, and leaves the rest to decode_refinement_aux_state. Both directions rely on the same
 * offsets and phase codes, so a change to one needs the matching change in the other.
 */
#include "graph/refinement_checkpoint.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "graph/graph_build_checkpoint.h"
#include "sys/checksum.h"
#include "sys/io_error.h"
#include "sys/store_error.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

RefinementError corrupt(std::string text) { return RefinementError::corrupt(std::move(text)); }
RefinementError geometry(std::string text) { return RefinementError::geometry(std::move(text)); }

// "0x" and then the digits zero-padded so the whole text is `width` long.
// printf's '#' flag is not used: it drops the prefix for 0, and a trailer
// of eight zero bytes must still print as 0x0000000000000000.
std::string hex(uint64_t v, int width) {
  char buf[32];
  // The field width leaves out the two characters of the prefix: width 18 gives 16 digits for a
  // u64, and width 4 prints 7 as 0x07.
  std::snprintf(buf, sizeof buf, "0x%0*llx", width - 2, static_cast<unsigned long long>(v));
  return buf;
}

// A phase code can be known and still make no sense for the stored pass, such as a medoid scan
// inside a renumber pass. Complete is the one phase that every pass accepts.
bool phase_allowed(RefinementPass pass, RefinementPhase phase) {
  switch (pass) {
    case RefinementPass::Renumber:
    case RefinementPass::AlphaReprune:
    case RefinementPass::NeighborReorder:
      return phase == RefinementPhase::MainWalk || phase == RefinementPhase::Complete;
    case RefinementPass::SeedRefit:
      return phase == RefinementPhase::MedoidScan || phase == RefinementPhase::FarthestFirstScan ||
             phase == RefinementPhase::Complete;
    case RefinementPass::ConnectivityRepair:
      return phase == RefinementPhase::ReachabilityWalk || phase == RefinementPhase::DensificationWalk ||
             phase == RefinementPhase::Complete;
  }
  return false;
}

Result<uint64_t, RefinementError> read_u64_field(ByteView bytes, uint64_t at, const char* name) {
  // The end offset is tested for wraparound before it is compared with the size, because a wrapped
  // end would be small and pass the bounds test.
  uint64_t end = 0;
  if (__builtin_add_overflow(at, uint64_t{8}, &end)) return Err(corrupt(std::string(name) + " offset overflow"));
  if (end > bytes.size()) return Err(corrupt(std::string(name) + " is truncated"));
  return load_u64(bytes.data() + at);
}

Result<uint32_t, RefinementError> read_u32_field(ByteView bytes, uint64_t at, const char* name) {
  uint64_t end = 0;
  if (__builtin_add_overflow(at, uint64_t{4}, &end)) return Err(corrupt(std::string(name) + " offset overflow"));
  if (end > bytes.size()) return Err(corrupt(std::string(name) + " is truncated"));
  return load_u32(bytes.data() + at);
}

}  // namespace

Result<RefinementPhase, TextError> decode_refinement_phase(uint8_t code) {
  switch (code) {
    case 1: return RefinementPhase::MainWalk;
    case 2: return RefinementPhase::MedoidScan;
    case 3: return RefinementPhase::FarthestFirstScan;
    case 5: return RefinementPhase::ReachabilityWalk;
    case 6: return RefinementPhase::DensificationWalk;
    // The codes are stored in files, so they are fixed numbers independent of the enum's order:
    // Complete keeps 4 although the two connectivity-repair phases have 5 and 6.
    case 4: return RefinementPhase::Complete;
    default: return Err(TextError("unknown refinement phase " + num(code)));
  }
}

uint8_t refinement_phase_code(RefinementPhase phase) {
  switch (phase) {
    case RefinementPhase::MainWalk: return 1;
    case RefinementPhase::MedoidScan: return 2;
    case RefinementPhase::FarthestFirstScan: return 3;
    case RefinementPhase::ReachabilityWalk: return 5;
    case RefinementPhase::DensificationWalk: return 6;
    case RefinementPhase::Complete: return 4;
  }
  // Reached only for a value outside the enum. decode_refinement_phase has no case for 0, so an
  // image holding it is refused on reading.
  return 0;
}

Result<Bytes, RefinementError> encode_refinement_checkpoint(const RefinementState& state,
                                                           const RefinementRequest& request,
                                                           const SegmentId& identity, uint32_t dims,
                                                           size_t queue_split) {
  const RefinementGraph& graph = state.graph;
  const uint64_t n = graph.neighbors.size();
  const uint64_t r = state.max_degree;
  // Counts every u32 value held in the order, queue and entry lists. The lengths in front of the
  // lists are part of the fixed 32 bytes added below.
  uint64_t aux_count = 0;
  if (__builtin_add_overflow(uint64_t{state.order.size()}, uint64_t{state.queue.size()}, &aux_count) ||
      __builtin_add_overflow(aux_count, uint64_t{state.entries.size()}, &aux_count))
    return Err(geometry("checkpoint aux count overflow"));
  uint64_t aux_bytes = 0;
  if (__builtin_mul_overflow(aux_count, uint64_t{4}, &aux_bytes) ||
      __builtin_add_overflow(aux_bytes, uint64_t{state.seen.size()}, &aux_bytes) ||
      __builtin_add_overflow(aux_bytes, uint64_t{32}, &aux_bytes))
    return Err(geometry("checkpoint aux size overflow"));
  uint64_t graph_bytes = 0, total = 0;
  // Each node takes one flag byte, one degree byte and r slots of 4 bytes. With r = 32 and 1000
  // nodes that is 130 * 1000 = 130000 bytes.
  if (__builtin_mul_overflow(n, 4 * r + 2, &graph_bytes) ||
      __builtin_add_overflow(graph_bytes, kRefinementCheckpointHeaderLen + 8, &total) ||
      __builtin_add_overflow(total, aux_bytes, &total))
    return Err(geometry("checkpoint length overflow"));

  // Built from the magic, then reserved: inserting the magic into an empty
  // reserved vector trips GCC 12's -Wstringop-overflow at -O3.
  Bytes out(kRefinementCheckpointMagic, kRefinementCheckpointMagic + 8);
  out.reserve(total);
  append_u16(out, 1);
  append_u8(out, static_cast<uint8_t>(state.pass));
  append_u8(out, refinement_phase_code(state.phase));
  append_u8(out, state.target_degree);
  append_u8(out, state.max_degree);
  append_u16(out, 0);
  append_u32(out, request.checkpoint_batch);
  append_u32(out, static_cast<uint32_t>(n));
  append_u32(out, dims);
  append_u32(out, state.next_row);
  append_u32(out, 0);
  append_u64(out, request.seed);
  uint32_t alpha_bits = 0;
  // Alpha is stored as its bit pattern, so the reader gets back exactly the same float with no
  // rounding.
  std::memcpy(&alpha_bits, &request.refine_alpha, 4);
  append_u32(out, alpha_bits);
  out.insert(out.end(), identity.bytes.begin(), identity.bytes.end());
  append_u16(out, graph.pass_bits);
  append_u16(out, 0);
  append_u64(out, request.source_generation);
  append_u64(out, state.work_rows);
  append_u64(out, graph_bytes);
  append_u64(out, aux_bytes);
  // The last reserved field brings the header to 104 bytes, the offset where the reader expects
  // the flags to start.
  append_u32(out, 0);

  // The length total counts one flag per node, so a flag array of another size makes the length
  // check at the end fail.
  out.insert(out.end(), graph.flags.begin(), graph.flags.end());
  for (const auto& list : graph.neighbors) {
    if (list.size() > 255) return Err(geometry("checkpoint degree exceeds u8"));
    if (list.size() > r) return Err(geometry("checkpoint degree " + num(list.size()) + " exceeds " + num(r)));
    append_u8(out, static_cast<uint8_t>(list.size()));
  }
  for (uint64_t i = 0; i < n; ++i) {
    for (uint32_t v : graph.neighbors[i]) {
      // Self-links and ids past the last node are refused here because the reader rejects them
      // too, and such an image could never be resumed.
      if (v >= n || v == i) return Err(geometry("checkpoint node " + num(i) + " has invalid neighbor " + num(v)));
      append_u32(out, v);
    }
    // Short lists are padded so that every row is 4r bytes long, which lets the reader find row i
    // at 4 * r * i without an index.
    for (uint64_t s = graph.neighbors[i].size(); s < r; ++s) append_u32(out, kEmptyNeighbourSlot);
  }

  QE_TRY_VOID(write_refinement_list(out, state.order));
  // With the default split the whole queue goes into the first list and the second is empty. A
  // queue of 5 split at 2 is written as 2 and 3 values; the reader joins them in the same order
  // and does not return the split point.
  const size_t split = std::min(queue_split, state.queue.size());
  std::vector<uint32_t> first(state.queue.begin(), state.queue.begin() + static_cast<std::ptrdiff_t>(split));
  std::vector<uint32_t> second(state.queue.begin() + static_cast<std::ptrdiff_t>(split), state.queue.end());
  QE_TRY_VOID(write_refinement_list(out, first));
  QE_TRY_VOID(write_refinement_list(out, second));
  if (state.seen.size() > UINT32_MAX) return Err(geometry("checkpoint seen length exceeds u32"));
  append_u32(out, static_cast<uint32_t>(state.seen.size()));
  out.insert(out.end(), state.seen.begin(), state.seen.end());
  QE_TRY_VOID(write_refinement_list(out, state.entries));
  // A missing best node is written as the empty-slot sentinel, which the reader turns back into an
  // empty optional.
  append_u32(out, state.best_node.value_or(kEmptyNeighbourSlot));
  uint64_t score_bits = 0;
  std::memcpy(&score_bits, &state.best_score, 8);
  append_u64(out, score_bits);

  // Compares the bytes really appended with the length computed up front, since the header already
  // carries sizes derived from that computation. The 8 bytes added are the checksum still to come.
  if (out.size() + 8 != total) return Err(geometry("checkpoint payload length changed while encoding"));
  append_u64(out, xxh3_64(ByteView(out.data(), out.size())));
  return out;
}

Result<RefinementAuxState, RefinementError> decode_refinement_aux_state(ByteView bytes, uint64_t aux_start,
                                                                       uint64_t aux_end, uint32_t n,
                                                                       RefinementPass pass, RefinementPhase phase) {
  // The view starts at the beginning of the image, so offsets stay absolute, but it stops at
  // aux_end. Reads therefore cannot run on into the trailing checksum.
  const ByteView aux(bytes.data(), static_cast<size_t>(std::min<uint64_t>(aux_end, bytes.size())));
  uint64_t cursor = aux_start;
  RefinementAuxState state;
  uint64_t at = cursor;
  // Each list is visited twice from the same offset. The first call works on the copy in at, so
  // cursor still stands at the start of the list when the second call fetches the values and moves
  // on.
  QE_TRY(uint32_t permutation_count, read_refinement_list(aux, at, n, n, "permutation"));
  (void)permutation_count;
  QE_TRY(state.permutation, read_refinement_values(aux, cursor, n, "permutation"));
  at = cursor;
  QE_TRY(uint32_t first_count, read_refinement_list(aux, at, n, n, "queue first"));
  (void)first_count;
  QE_TRY(state.queue, read_refinement_values(aux, cursor, n, "queue first"));
  at = cursor;
  QE_TRY(uint32_t second_count, read_refinement_list(aux, at, n, n, "queue second"));
  (void)second_count;
  QE_TRY(std::vector<uint32_t> second, read_refinement_values(aux, cursor, n, "queue second"));
  state.queue.insert(state.queue.end(), second.begin(), second.end());
  QE_TRY(uint32_t seen_length, read_u32_field(aux, cursor, "seen length"));
  cursor += 4;
  if (seen_length != 0 && seen_length != n) return Err(corrupt("seen length is neither zero nor node count"));
  // The subtraction cannot wrap, because reading the length field has already shown that cursor
  // lies within the view.
  if (aux.size() - cursor < seen_length) return Err(corrupt("seen bytes are truncated"));
  state.seen.assign(aux.data() + cursor, aux.data() + cursor + seen_length);
  cursor += seen_length;
  for (uint8_t mark : state.seen)
    if (mark > 1) return Err(corrupt("seen bytes contain a non-boolean marker"));
  at = cursor;
  QE_TRY(uint32_t entry_count, read_refinement_list(aux, at, 4, n, "entries"));
  (void)entry_count;
  QE_TRY(state.entries, read_refinement_values(aux, cursor, 4, "entries"));
  QE_TRY(uint32_t best, read_u32_field(aux, cursor, "best node"));
  cursor += 4;
  uint64_t score_end = 0;
  if (__builtin_add_overflow(cursor, uint64_t{8}, &score_end)) return Err(corrupt("best score offset overflow"));
  QE_TRY(uint64_t score_bits, read_u64_field(aux, cursor, "best score"));
  cursor = score_end;
  // The parts must fill the payload exactly. With all lists and seen empty, cursor has moved 32
  // bytes, so an aux size of 33 is refused.
  if (cursor != aux_end) return Err(corrupt("aux payload has trailing or missing bytes"));
  if (best != kEmptyNeighbourSlot && best >= n) return Err(corrupt("best seed node is out of range"));
  std::memcpy(&state.best_score, &score_bits, 8);
  // NaN compares false with every number, so it could not take part in any ordering of scores.
  // Infinities are let through.
  if (std::isnan(state.best_score)) return Err(corrupt("best seed score is NaN"));
  if (best != kEmptyNeighbourSlot) state.best_node = best;

  // The two halves were read separately, so their joined length needs its own bound of n.
  const uint64_t queue_total = state.queue.size();
  switch (pass) {
    case RefinementPass::Renumber:
      if (state.permutation.size() > n || queue_total > n || !state.entries.empty())
        return Err(corrupt("renumber auxiliary state is invalid"));
      break;
    case RefinementPass::ConnectivityRepair:
      if (!state.permutation.empty() || queue_total > n || state.seen.size() != n || !state.entries.empty())
        return Err(corrupt("connectivity-repair auxiliary state is invalid"));
      break;
    // Covers alpha reprune, neighbor reorder and seed refit, none of which may carry a
    // permutation, a queue or seen marks. Entries are left to the next check, because seed refit
    // may have them.
    default:
      if (!state.permutation.empty() || queue_total != 0 || !state.seen.empty())
        return Err(corrupt("non-renumber pass carries renumber state"));
      break;
  }
  if (pass != RefinementPass::SeedRefit && (state.best_node || !state.entries.empty()))
    return Err(corrupt("non-seed pass carries seed state"));
  if (pass == RefinementPass::SeedRefit && phase == RefinementPhase::Complete && state.entries.empty())
    return Err(corrupt("completed seed pass has no entries"));
  return state;
}

Result<RefinementCheckpoint, RefinementError> read_refinement_checkpoint(ByteView bytes) {
  const uint64_t length = bytes.size();
  // The minimum is the 104-byte header plus the 8-byte checksum. It must be tested first, since
  // the fixed header offsets and length - 8 below depend on it.
  if (length < kRefinementCheckpointMinLen)
    return Err(corrupt("truncated: need at least " + num(kRefinementCheckpointMinLen) + " bytes, got " + num(length)));
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, kRefinementCheckpointMagic, 8) != 0) return Err(corrupt("magic does not match QEREFCP1"));
  const uint64_t stored = load_u64(p + length - 8);
  const uint64_t computed = xxh3_64(ByteView(p, static_cast<size_t>(length - 8)));
  // The checksum covers the header as well, so no field is interpreted before it matches. The
  // later checks are still needed, because a matching sum does not show that the fields agree with
  // each other.
  if (stored != computed)
    return Err(corrupt("xxh3-64 expected " + hex(stored, 18) + ", computed " + hex(computed, 18)));
  if (load_u16(p + 8) != 1) return Err(corrupt("checkpoint version is unsupported"));

  RefinementCheckpoint cp;
  auto pass = decode_refinement_pass(p[10]);
  if (!pass.ok()) return Err(corrupt(pass.error().message()));
  cp.pass = *pass;
  auto phase = decode_refinement_phase(p[11]);
  if (!phase.ok()) return Err(corrupt(phase.error().message()));
  cp.phase = *phase;
  cp.target_degree = p[12];
  cp.max_degree = p[13];
  cp.checkpoint_batch = load_u32(p + 16);
  cp.node_count = load_u32(p + 20);
  cp.dims = load_u32(p + 24);
  cp.next_row = load_u32(p + 28);
  cp.seed = load_u64(p + 36);
  std::memcpy(&cp.alpha, p + 44, 4);
  std::memcpy(cp.identity.data(), p + 48, 16);
  cp.source_passes = load_u16(p + 64);
  cp.source_generation = load_u64(p + 68);
  cp.work_rows = load_u64(p + 76);
  if (load_u16(p + 14) != 0 || load_u32(p + 32) != 0 || load_u16(p + 66) != 0 || load_u32(p + 100) != 0)
    return Err(corrupt("reserved header bytes are nonzero"));
  const uint32_t n = cp.node_count;
  const uint64_t r = cp.max_degree;
  // next_row may equal n, meaning that all rows are done. source_passes holds one bit per pass,
  // and the bit of the checkpoint's own pass must be clear: with pass value 2, a record of 5 (bits
  // 0 and 2) is refused.
  if (cp.target_degree == 0 || cp.target_degree > cp.max_degree || cp.checkpoint_batch == 0 || n == 0 ||
      cp.dims == 0 || cp.next_row > n || !std::isfinite(cp.alpha) || !(cp.alpha >= 1.0f) || cp.source_passes > 31 ||
      (cp.source_passes >> static_cast<uint8_t>(cp.pass)) & 1u)
    return Err(corrupt("stored shape, alpha, progress, or pass record is invalid"));
  if (!phase_allowed(cp.pass, cp.phase)) return Err(corrupt("refinement phase does not match its pass"));

  const uint64_t graph_bytes = load_u64(p + 84);
  // No overflow check is needed: r is at most 255 and n fits 32 bits, so the product stays below
  // 2^42.
  const uint64_t expected_graph = (4 * r + 2) * uint64_t{n};
  if (graph_bytes != expected_graph)
    return Err(corrupt("graph payload " + num(graph_bytes) + ", expected " + num(expected_graph)));
  const uint64_t aux_bytes = load_u64(p + 92);
  uint64_t expected_length = 0;
  if (__builtin_add_overflow(kRefinementCheckpointHeaderLen + 8, graph_bytes, &expected_length) ||
      __builtin_add_overflow(expected_length, aux_bytes, &expected_length))
    return Err(corrupt("checkpoint length overflow"));
  // Has to come before the arrays are touched. Together with the graph size check it proves that
  // all flags, degrees and slots lie inside the image, and that n is backed by real bytes before
  // memory is sized by it.
  if (expected_length != length)
    return Err(corrupt("checkpoint length " + num(length) + ", expected " + num(expected_length)));

  const uint8_t* flags = p + kRefinementCheckpointHeaderLen;
  const uint8_t* degrees = flags + n;
  const uint8_t* slots = degrees + n;
  cp.flags.assign(flags, flags + n);
  cp.neighbors.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (flags[i] > 3) return Err(corrupt("node " + num(i) + " has unknown flags " + hex(flags[i], 4)));
    if (degrees[i] > r)
      return Err(corrupt("node " + num(i) + " degree " + num(degrees[i]) + " exceeds " + num(r)));
    auto& list = cp.neighbors[i];
    list.reserve(degrees[i]);
    const uint8_t* row = slots + 4 * r * i;
    for (uint64_t s = 0; s < r; ++s) {
      const uint32_t v = load_u32(row + 4 * s);
      if (s < degrees[i]) {
        if (v >= n || v == i) return Err(corrupt("node " + num(i) + " has invalid active neighbor " + num(v)));
        // A linear scan is enough here, as a list has at most 255 neighbors.
        for (uint32_t prior : list)
          if (prior == v) return Err(corrupt("node " + num(i) + " repeats neighbor " + num(v)));
        list.push_back(v);
      } else if (v != kEmptyNeighbourSlot) {
        // Unused slots must hold the sentinel, so a degree that is too small for its row is
        // reported instead of silently dropping neighbors.
        return Err(corrupt("node " + num(i) + " inactive slot " + num(s) + " is not the sentinel"));
      }
    }
  }
  const uint64_t aux_start = kRefinementCheckpointHeaderLen + graph_bytes;
  // The equality of lengths checked above makes length - 8 the same offset as aux_start +
  // aux_bytes.
  QE_TRY(RefinementAuxState aux,
         decode_refinement_aux_state(bytes, aux_start, length - 8, n, cp.pass, cp.phase));
  cp.permutation = std::move(aux.permutation);
  cp.queue = std::move(aux.queue);
  cp.seen = std::move(aux.seen);
  cp.entries = std::move(aux.entries);
  cp.best_node = aux.best_node;
  cp.best_score = aux.best_score;
  return cp;
}

Result<void, RefinementError> write_refinement_checkpoint_file(StoreFileSystem& fs, std::string_view path,
                                                              ByteView image, SyncMode file_sync,
                                                              SyncMode directory_sync) {
  // The slashes are trimmed for this test only; the write below gets the path as given. An empty
  // path and one made only of slashes, such as "///", are refused because they name no file inside
  // a directory.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed == "/")
    return Err(RefinementError::graph(make_checkpoint_io_error(
        path, IoError::with_text(IoErrorKind::InvalidInput, "refinement checkpoint path has no parent directory"))));
  auto written = write_checkpoint_file(fs, path, image, file_sync, directory_sync);
  if (!written.ok()) return Err(RefinementError::graph(written.error()));
  return Ok{};
}

Result<void, RefinementError> remove_refinement_checkpoint_files(StoreFileSystem& fs, std::string_view path) {
  // Uses the same removal routine as the build checkpoint and only converts its error type.
  auto removed = remove_build_checkpoint_files(fs, path);
  if (!removed.ok()) return Err(RefinementError::graph(removed.error()));
  return Ok{};
}

std::string refinement_checkpoint_file_name(const std::string& segment_id_hex, RefinementPass pass) {
  // The segment id and the pass are both part of the name. For id ab12 it is .tier-ab12. followed
  // by the pass name and .refine.checkpoint.
  return ".tier-" + segment_id_hex + "." + refinement_pass_name(pass) + ".refine.checkpoint";
}

}  // namespace qe
