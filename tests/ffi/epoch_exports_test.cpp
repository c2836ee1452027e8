// The epoch record decoder, the embedding fingerprint worked out by hand, the
// fixed identities, qe_epoch_identity and qe_epoch_current.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>

#include "epoch_request.h"
#include "ffi_test_support.h"
#include "fts/tokenizer_config.h"
#include "qe.h"
#include "store/store.h"
#include "sys/bytes.h"

namespace qe {
namespace {

using test::last_error;

// Builds epoch requests from small descriptors, then checks how they are decoded and which
// fingerprints they give. The descriptors hold pointers into the caller's strings, so the text
// passed in must outlive the request; the tests use literals. The expected embedding fingerprint
// comes from writing out the bytes field by field and hashing them with XXH3. A changed field
// order, width or length prefix in the library therefore makes the comparison fail. The tokenizer
// fingerprint is a separate half, compared with that of the built-in profile.
qe_model_descriptor descriptor(const char* id) {
  qe_model_descriptor d{};
  d.model_id = id;
  d.model_id_length = std::char_traits<char>::length(id);
  d.model_version = "v2";
  d.model_version_length = 2;
  d.dims = 4;
  d.runtime = 1;
  d.compute_units = 1;
  return d;
}

// The two descriptors differ only in their model id. What is not set stays zero: no model bytes,
// no prompt prefix, no os_build, no epoch bytes and tokenizer profile 0.
qe_epoch_request epoch_record(const char* document_model, const char* query_model) {
  qe_epoch_request e{};
  e.abi_size = sizeof(e);
  e.document_model = descriptor(document_model);
  e.query_model = descriptor(query_model);
  return e;
}

TEST(EpochRequestDecoder, ChecksInOrder) {
  // Most edits break two things at once, and the message tells which one was checked first. With
  // abi_size 239 and a reserved word of 1, for example, the size is reported. Reordering the
  // decoder's checks would change these messages.
  struct Case {
    std::function<void(qe_epoch_request&)> edit;
    const char* message;
  } cases[] = {
      // The reserved word is looked at before the profile, the profile
      // before any descriptor.
      {[](qe_epoch_request& e) { e.reserved = 1, e.tokenizer_profile = 3; }, "epoch request reserved field must be zero"},
      {[](qe_epoch_request& e) { e.tokenizer_profile = 3, e.document_model.runtime = 9; },
       "tokenizer_profile discriminant is out of range"},
      {[](qe_epoch_request& e) { e.abi_size = 239, e.reserved = 1; }, "abi_size is smaller than the ABI v1 prefix"},
      // The first descriptor before the second, os_build before the texts.
      {[](qe_epoch_request& e) { e.document_model.compute_units = 5, e.query_model.has_os_build = 2; },
       "compute_units discriminant is out of range"},
      {[](qe_epoch_request& e) { e.query_model.has_os_build = 2, e.query_model.model_id = "\xff"; },
       "has_os_build must be zero or one"},
      {[](qe_epoch_request& e) { e.query_model.prompt_prefix_length = 1; }, "nonempty input buffer pointer is null"},
  };
  for (const Case& c : cases) {
    qe_epoch_request e = epoch_record("m", "q");
    c.edit(e);
    auto decoded = decode_epoch_request(&e);
    ASSERT_FALSE(decoded.ok()) << c.message;
    EXPECT_EQ(decoded.error().text(), c.message);
  }
  // Without the flag a zero length ignores a dangling pointer.
  qe_epoch_request e = epoch_record("m", "q");
  e.document_model.os_build = reinterpret_cast<const char*>(0x10);
  EXPECT_TRUE(decode_epoch_request(&e).ok());
}

void put_u16(Bytes& b, uint16_t v) { append_u16(b, v); }
void put_text(Bytes& b, const std::string& s) {
  // A 32-bit length comes before the text and no terminator follows. The length keeps neighbouring
  // fields apart: "ab" then "c" gives other bytes than "a" then "bc". An empty text is just a zero
  // length.
  append_u32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

TEST(EpochIdentityExport, EmbeddingFingerprintOfTheHandBuiltBytes) {
  // The two descriptors are given different values in nearly all their fields, so mixing them up
  // would change the hash.
  qe_epoch_request e = epoch_record("doc-model", "query-model");
  const uint8_t weights[3] = {7, 8, 9};
  e.document_model.model_bytes = weights;
  e.document_model.model_bytes_length = 3;
  e.document_model.normalization = 1;
  e.document_model.prompt_prefix = "passage: ";
  e.document_model.prompt_prefix_length = 9;
  // Four different bytes, so that writing them in the wrong order cannot go unnoticed.
  e.document_model.model_parameter = 0x01020304;
  e.document_model.runtime = 2;
  e.document_model.compute_units = 4;
  e.query_model.has_os_build = 1;
  e.query_model.os_build = "24A335";
  e.query_model.os_build_length = 6;
  e.query_model.dims = 768;
  const uint8_t epoch_bytes[2] = {0xee, 0xff};
  e.epoch_bytes = epoch_bytes;
  e.epoch_bytes_length = 2;
  e.tokenizer_profile = 1;

  // The bytes go in the order tag, document descriptor, query descriptor, epoch bytes. The
  // tokenizer profile is left out, because it affects only the other half of the identity.
  Bytes b = {'Q', 'E', 'E', 'M', 'B', 'E', 'P', '2'};
  put_text(b, "doc-model");
  put_text(b, "v2");
  // The model bytes themselves go into the hash, after their length of 3.
  append_u32(b, 3), b.push_back(7), b.push_back(8), b.push_back(9);
  append_u32(b, 4);           // dims
  put_u16(b, 1);              // normalization
  put_text(b, "passage: ");
  append_u32(b, 0x01020304);  // model parameter
  put_u16(b, 2), put_u16(b, 4);
  // A missing os_build is this single byte, with no length after it. The query descriptor below
  // has one and writes 1 followed by the text.
  b.push_back(0);             // no os_build
  put_text(b, "query-model");
  put_text(b, "v2");
  append_u32(b, 0);
  append_u32(b, 768);
  put_u16(b, 0);
  put_text(b, "");
  append_u32(b, 0);
  put_u16(b, 1), put_u16(b, 1);
  b.push_back(1);             // os_build present
  put_text(b, "24A335");
  append_u32(b, 2), b.push_back(0xee), b.push_back(0xff);

  alignas(8) qe_epoch_identity_result r{};
  r.abi_size = sizeof(r);
  ASSERT_EQ(qe_epoch_identity(&e, &r), QE_OK) << last_error(0);
  EXPECT_EQ(r.embedding, XXH3_64bits(b.data(), b.size()));
  EXPECT_EQ(r.tokenizer, compute_tokenizer_fingerprint(builtin_tokenizer_config(1)));

  // Swapping the descriptors, or other epoch bytes, is another embedding
  // epoch with the same tokenizer half.
  std::swap(e.document_model, e.query_model);
  alignas(8) qe_epoch_identity_result swapped{};
  // 24 is the smallest size accepted here; ResultRecordChecks shows 23 being refused.
  swapped.abi_size = 24;
  ASSERT_EQ(qe_epoch_identity(&e, &swapped), QE_OK);
  EXPECT_NE(swapped.embedding, r.embedding);
  // Restores the first order, so that the shorter epoch bytes are the only difference in the next
  // call. With length 1 only 0xee is hashed.
  std::swap(e.document_model, e.query_model);
  e.epoch_bytes_length = 1;
  alignas(8) qe_epoch_identity_result shorter{};
  shorter.abi_size = 24;
  ASSERT_EQ(qe_epoch_identity(&e, &shorter), QE_OK);
  EXPECT_NE(shorter.embedding, r.embedding);
  EXPECT_EQ(shorter.tokenizer, r.tokenizer);
}

TEST(EpochIdentityExport, ResultRecordChecks) {
  qe_epoch_request e = epoch_record("m", "q");
  // Aligned to 8 and 32 bytes long, so that a 24-byte record starting at raw + 4 is misaligned but
  // still lies inside the buffer.
  alignas(8) uint8_t raw[32] = {};
  auto* r = reinterpret_cast<qe_epoch_identity_result*>(raw);
  r->abi_size = 23;
  EXPECT_EQ(qe_epoch_identity(&e, r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "abi_size is smaller than the ABI v1 prefix");
  EXPECT_EQ(qe_epoch_identity(&e, reinterpret_cast<qe_epoch_identity_result*>(raw + 4)), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "output pointer is misaligned");
  // The output is checked before the request.
  EXPECT_EQ(qe_epoch_identity(nullptr, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "output pointer is null");
  // Makes the output valid, so that the check of the request is reached at last.
  r->abi_size = 24;
  EXPECT_EQ(qe_epoch_identity(nullptr, r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "request pointer is null");
}

// The fixed declarations hashed from their bytes: equal descriptors named
// after the use, version "1", runtime 3, one compute unit; profile 0.
uint64_t fixed_fingerprint(const std::string& name, uint32_t dims, uint16_t normalization) {
  Bytes b = {'Q', 'E', 'E', 'M', 'B', 'E', 'P', '2'};
  // Runs twice because the document and query descriptors are the same and both are written out in
  // full.
  for (int i = 0; i < 2; ++i) {
    put_text(b, name);
    put_text(b, "1");
    append_u32(b, 0);
    append_u32(b, dims);
    put_u16(b, normalization);
    put_text(b, "");
    append_u32(b, 0);
    put_u16(b, 3), put_u16(b, 1);
    b.push_back(0);
  }
  // No epoch bytes, but their zero length is still hashed.
  append_u32(b, 0);
  return XXH3_64bits(b.data(), b.size());
}

TEST(FixedEpochIdentities, RecordOnlyAndVectorSpace) {
  const uint64_t profile0 = compute_tokenizer_fingerprint(builtin_tokenizer_config(0));
  // Name, dims and normalization all go into the hash, so changing any of them in the fixed
  // declarations gives another identity and fails here.
  EXPECT_EQ(record_only_epoch_identity(), (EpochIdentity{fixed_fingerprint("quorvane.record-only", 1, 0), profile0}));
  EXPECT_EQ(epoch_identity_of_declaration(make_fixed_epoch_identity("quorvane.vector-space", 384, 1)),
            (EpochIdentity{fixed_fingerprint("quorvane.vector-space", 384, 1), profile0}));
  // Profiles 0 and 2 differ only in their code, and their fingerprints too.
  EXPECT_NE(profile0, compute_tokenizer_fingerprint(builtin_tokenizer_config(2)));
}

}  // namespace
}  // namespace qe
