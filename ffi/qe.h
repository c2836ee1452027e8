/* qe: embedded document store with vector and full-text search.
 *
 * Conventions of this interface:
 *  - Every function returns a qe_status (u32): QE_OK (0) or an error code.
 *    The message of a failed call is kept per handle (or process-wide where
 *    no handle applies) and copied out by qe_last_error_message.
 *  - Every request and result record begins with u32 abi_size and u32
 *    abi_reserved; abi_reserved must be 0 on input.
 *  - Result records are owned by the library until the matching *_free
 *    function is called, exactly once.
 *  - No function throws, aborts or longjmps into the host.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef QE_H
#define QE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QE_BUILDING_LIBRARY)
#define QE_API __attribute__((visibility("default")))
#else
#define QE_API
#endif

typedef uint32_t qe_status;

/* Status codes. */
#define QE_OK 0u
#define QE_ERR_INVALID_ARGUMENT 1u
#define QE_ERR_INVALID_HANDLE 2u
#define QE_ERR_CLOSED 3u
#define QE_ERR_CLOSING 4u
#define QE_ERR_POISONED 5u
#define QE_ERR_PANIC 6u
#define QE_ERR_BUSY 7u
#define QE_ERR_STORE_BUSY 8u
#define QE_ERR_IO 9u
#define QE_ERR_CORRUPT 10u
#define QE_ERR_UNSUPPORTED 11u
#define QE_ERR_CANCELLED 12u
#define QE_ERR_TIMEOUT 13u
#define QE_ERR_OUT_OF_MEMORY 14u
#define QE_ERR_BUDGET_EXCEEDED 15u
#define QE_ERR_EMPTY_BATCH 16u
#define QE_ERR_STALE_REVISION 17u
#define QE_ERR_DIMENSION_MISMATCH 18u
#define QE_ERR_NOT_FOUND 19u
#define QE_ERR_SYNCHRONIZATION 20u
#define QE_ERR_ACCESS_MODE 21u
#define QE_ERR_INTERNAL 22u
#define QE_ERR_EPOCH_MISMATCH 23u
#define QE_ERR_EPOCH_UNDECLARED 24u
#define QE_ERR_EPOCH_UNSTAMPED 25u
#define QE_ERR_EPOCH_INCOMPLETE 26u
#define QE_ERR_EPOCH_PUBLISHED 27u
#define QE_ERR_UNSEALED_WRITES 28u
#define QE_ERR_BUNDLE 29u
#define QE_ERR_MODEL 30u
#define QE_ERR_PIPELINE 31u
#define QE_ERR_SCAN_STALE 32u
#define QE_ERR_SCHEMA_MISMATCH 33u
#define QE_ERR_NO_VECTOR_SPACE 34u
#define QE_ERR_STORE_KIND 35u
#define QE_ERR_FORMAT_VERSION 36u
#define QE_ERR_QUERY_SYNTAX 37u
#define QE_ERR_QUERY_UNSUPPORTED 38u
#define QE_ERR_PARAMETER 39u
#define QE_ERR_TYPE 40u
#define QE_ERR_SCOPE 41u
#define QE_ERR_KEY_CONFLICT 42u
#define QE_ERR_INCARNATION_CONFLICT 43u
#define QE_ERR_DELETION_REVISION_CONFLICT 44u
#define QE_ERR_ENDPOINT 45u
#define QE_ERR_DELETED_ENTITY 46u
#define QE_ERR_ARITHMETIC_DOMAIN 47u
#define QE_ERR_ARITHMETIC_OVERFLOW 48u
#define QE_ERR_DIVISION_BY_ZERO 49u
#define QE_ERR_INDETERMINATE_COMMIT 50u
#define QE_ERR_REVISION_OVERFLOW 51u
#define QE_ERR_GENERATION_OVERFLOW 52u
#define QE_ERR_DUPLICATE_TARGET 53u
#define QE_ERR_IDENTITY_OVERFLOW 54u
#define QE_ERR_REVISION_CONFLICT 55u
#define QE_ERR_FORMAT_TOO_NEW 56u
#define QE_ERR_CASCADE_CYCLE 57u

/* Limits of the interface. */
#define QE_ABI_VERSION 1u
#define QE_MAX_K 1048576u
#define QE_MAX_COUNT_GROUPS 65536u
#define QE_MAX_DOCUMENT_SCAN_LIMIT 1048576u
#define QE_MAX_FILTER_NODES 1048576u
#define QE_MAX_FILTER_DEPTH 32u
#define QE_MIN_NAMESPACE_PARTICIPANTS 2u
#define QE_MAX_NAMESPACE_PARTICIPANTS 128u
#define QE_QUERY_LAST_AS_PREFIX 1u

/* The ABI version of this library: 1. */
QE_API uint32_t qe_abi_version(void);

/* The name of a status code ("QE_OK", "QE_ERR_IO", ...), or "QE_ERR_UNKNOWN"
 * for a value above 57. Never null; the text is static. Records no error. */
QE_API const char* qe_error_code_name(uint32_t code);


/* ---- Last error and handles ---------------------------------------------- */

/* Copies the last error message recorded on `handle` (or the process-wide one
 * when `handle` is 0). Writes the message length (without terminator) to
 * *out_length (8-byte aligned) first; capacity 0 asks for the length only;
 * otherwise capacity must exceed the length, and the message is copied with a
 * terminating 0 byte. A failure of this call is itself recorded. */
QE_API qe_status qe_last_error_message(uint64_t handle, char* buffer, size_t capacity,
                                       size_t* out_length);

/* Closes the store behind `handle` and releases the handle. A poisoned handle
 * is released without an orderly close and returns QE_ERR_POISONED. */
QE_API qe_status qe_close(uint64_t handle);

/* ---- Cancel tokens -------------------------------------------------------- */

/* Creates a cancel token and writes its id to *out_id (8-byte aligned). */
QE_API qe_status qe_cancel_token_create(uint64_t* out_id);
/* Marks the token cancelled; calls that use it stop at their next check.
 * Cancelling twice succeeds. */
QE_API qe_status qe_cancel_token_cancel(uint64_t id);
/* Retires the token id; later uses of it fail with QE_ERR_CLOSED. */
QE_API qe_status qe_cancel_token_free(uint64_t id);

/* ---- Result records -------------------------------------------------------
 * Every result record begins with abi_size and a word that is abi_reserved (0)
 * on input and the allocation generation of the record's arena on output (0
 * when the result is empty). The arena stays valid until the record is given
 * to its release function, exactly once. */

typedef struct qe_attribute_value {
  uint32_t column_id;
  uint32_t value_type; /* 1 U64, 2 I64, 3 F64, 4 Bool, 5 string, 6 Id128 */
  uint64_t u64_value;  /* Id128: first word */
  int64_t i64_value;   /* Id128: second word */
  double f64_value;
  uint32_t bool_value;
  uint32_t padding;
  const char* string_bytes; /* NULL when empty or not a string */
  uint64_t string_length;
} qe_attribute_value;

typedef struct qe_group_record {
  qe_attribute_value key;
  uint64_t count;
} qe_group_record;

typedef struct qe_snippet_source_ranges {
  uint32_t abi_size;
  uint32_t abi_reserved;
  uint64_t source_start;
  uint64_t source_end;
  const uint64_t* highlight_ranges; /* pairs of (start, end) in source coordinates */
  uint64_t highlight_range_count;
} qe_snippet_source_ranges;

typedef struct qe_snippet_record {
  uint32_t present;
  uint32_t truncated_at_start;
  uint32_t truncated_at_end;
  uint32_t reserved;
  const char* text;
  uint64_t text_length;
  const uint64_t* highlight_ranges; /* pairs relative to the snippet text */
  uint64_t highlight_range_count;
} qe_snippet_record;

typedef struct qe_get_document {
  uint32_t found;
  uint32_t reserved;
  uint8_t doc_id[16];
  uint64_t version_field_0;
  uint64_t version_field_1;
  const float* vector;
  uint64_t vector_length;
  const char* text;
  uint64_t text_length;
  const char* metadata;
  uint64_t metadata_length;
  const qe_attribute_value* attributes;
  uint64_t attribute_count;
} qe_get_document;

typedef struct qe_verify_finding {
  uint32_t kind; /* the finding's kind number plus 1 */
  uint32_t flags; /* bit 0: value is meaningful */
  uint64_t value;
  const char* subject;
  uint64_t subject_length;
  const char* detail;
  uint64_t detail_length;
} qe_verify_finding;

typedef struct qe_query_result {
  uint32_t abi_size;
  uint32_t abi_reserved;
  const void* hits; /* 64-byte hit records */
  uint64_t hit_count;
  uint64_t figures[13];
} qe_query_result;

typedef struct qe_query_snippets {
  uint32_t abi_size;
  uint32_t abi_reserved;
  const qe_snippet_record* snippets;
  uint64_t snippet_count;
} qe_query_snippets;

typedef struct qe_search_result {
  uint32_t abi_size;
  uint32_t abi_reserved;
  const void* hits; /* 64-byte hit records */
  uint64_t hit_count;
  uint64_t figures[11];
} qe_search_result;

typedef struct qe_count_grouped_result {
  uint32_t abi_size;
  uint32_t abi_reserved;
  const qe_group_record* groups; /* never NULL on success, also without groups */
  uint64_t group_count;
  uint64_t null_count;  /* matching rows without a grouping value */
  uint64_t total_count; /* null_count plus every group's count */
  uint64_t generation;  /* active-segment generation of the counted view */
} qe_count_grouped_result;

typedef struct qe_get_result {
  uint32_t abi_size;
  uint32_t abi_reserved;
  const qe_get_document* documents;
  uint64_t document_count;
  uint64_t missing_count;
  uint64_t generation; /* active-segment generation of the view that was read */
} qe_get_result;

typedef struct qe_scan_result {
  uint32_t abi_size;
  uint32_t abi_reserved;
  const qe_get_document* rows; /* never NULL on success, also for an empty page */
  uint64_t row_count;
  uint64_t generation; /* pass as cursor_generation of the next page */
  uint32_t has_next_cursor;
  uint8_t next_cursor_segment_id[16]; /* zero for an active cursor and without one */
  uint32_t next_cursor_start;
  uint32_t next_cursor_phase; /* 0 sealed (or none), 1 active */
  uint32_t unused;
} qe_scan_result;

typedef struct qe_namespace_list_result {
  uint32_t abi_size;
  uint32_t abi_reserved;
  const void* entries;
  uint64_t entry_count;
} qe_namespace_list_result;

typedef struct qe_verify_result {
  uint32_t abi_size;
  uint32_t abi_reserved;
  const qe_verify_finding* findings;
  uint64_t finding_count;
  uint64_t manifest_generation;
  uint64_t manifest_segments_examined;
  uint64_t wal_records_accepted;
} qe_verify_result;

/* Release functions: each checks the record against the library's registry
 * of live results and refuses (never crashes on) a double, foreign or
 * mismatched release. On success every byte of the record after abi_size is
 * zeroed. */
QE_API qe_status qe_query_result_free(qe_query_result* result);
QE_API qe_status qe_search_result_free(qe_search_result* result);
QE_API qe_status qe_query_snippets_free(qe_query_snippets* snippets);
QE_API qe_status qe_count_grouped_result_free(qe_count_grouped_result* result);
QE_API qe_status qe_get_result_free(qe_get_result* result);
QE_API qe_status qe_scan_result_free(qe_scan_result* result);
QE_API qe_status qe_namespace_list_result_free(qe_namespace_list_result* result);
QE_API qe_status qe_verify_result_free(qe_verify_result* result);

/* Copies the source ranges of snippet `hit_index` of a live snippets result
 * into *out (checked and cleared first). */
QE_API qe_status qe_query_snippet_source_ranges(const qe_query_snippets* snippets,
                                                uint64_t hit_index,
                                                qe_snippet_source_ranges* out);

/* ---- Layout checks -------------------------------------------------------- */
#ifdef __cplusplus
#define QE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

QE_STATIC_ASSERT(sizeof(void*) == 8, "the interface assumes 64-bit addresses");
QE_STATIC_ASSERT(sizeof(qe_attribute_value) == 56, "attribute value record is 56 bytes");
QE_STATIC_ASSERT(offsetof(qe_attribute_value, value_type) == 4, "value_type at 4");
QE_STATIC_ASSERT(offsetof(qe_attribute_value, u64_value) == 8, "u64 value at 8");
QE_STATIC_ASSERT(offsetof(qe_attribute_value, i64_value) == 16, "i64 value at 16");
QE_STATIC_ASSERT(offsetof(qe_attribute_value, f64_value) == 24, "f64 value at 24");
QE_STATIC_ASSERT(offsetof(qe_attribute_value, bool_value) == 32, "bool value at 32");
QE_STATIC_ASSERT(offsetof(qe_attribute_value, string_bytes) == 40, "string address at 40");
QE_STATIC_ASSERT(offsetof(qe_attribute_value, string_length) == 48, "string length at 48");
QE_STATIC_ASSERT(sizeof(qe_group_record) == 64, "group record is 64 bytes");
QE_STATIC_ASSERT(offsetof(qe_group_record, count) == 56, "group count at 56");
QE_STATIC_ASSERT(sizeof(qe_snippet_source_ranges) == 40, "source ranges record is 40 bytes");
QE_STATIC_ASSERT(offsetof(qe_snippet_source_ranges, source_start) == 8, "source start at 8");
QE_STATIC_ASSERT(offsetof(qe_snippet_source_ranges, source_end) == 16, "source end at 16");
QE_STATIC_ASSERT(offsetof(qe_snippet_source_ranges, highlight_ranges) == 24, "ranges at 24");
QE_STATIC_ASSERT(offsetof(qe_snippet_source_ranges, highlight_range_count) == 32, "range count at 32");
QE_STATIC_ASSERT(sizeof(qe_snippet_record) == 48, "snippet record is 48 bytes");
QE_STATIC_ASSERT(offsetof(qe_snippet_record, truncated_at_start) == 4, "truncated at start at 4");
QE_STATIC_ASSERT(offsetof(qe_snippet_record, truncated_at_end) == 8, "truncated at end at 8");
QE_STATIC_ASSERT(offsetof(qe_snippet_record, text) == 16, "snippet text at 16");
QE_STATIC_ASSERT(offsetof(qe_snippet_record, text_length) == 24, "snippet text length at 24");
QE_STATIC_ASSERT(offsetof(qe_snippet_record, highlight_ranges) == 32, "snippet ranges at 32");
QE_STATIC_ASSERT(offsetof(qe_snippet_record, highlight_range_count) == 40, "snippet range count at 40");
QE_STATIC_ASSERT(sizeof(qe_get_document) == 104, "document record is 104 bytes");
QE_STATIC_ASSERT(offsetof(qe_get_document, doc_id) == 8, "document id at 8");
QE_STATIC_ASSERT(offsetof(qe_get_document, version_field_0) == 24, "first version field at 24");
QE_STATIC_ASSERT(offsetof(qe_get_document, version_field_1) == 32, "second version field at 32");
QE_STATIC_ASSERT(offsetof(qe_get_document, vector) == 40, "vector at 40");
QE_STATIC_ASSERT(offsetof(qe_get_document, vector_length) == 48, "vector length at 48");
QE_STATIC_ASSERT(offsetof(qe_get_document, text) == 56, "text at 56");
QE_STATIC_ASSERT(offsetof(qe_get_document, text_length) == 64, "text length at 64");
QE_STATIC_ASSERT(offsetof(qe_get_document, metadata) == 72, "metadata at 72");
QE_STATIC_ASSERT(offsetof(qe_get_document, metadata_length) == 80, "metadata length at 80");
QE_STATIC_ASSERT(offsetof(qe_get_document, attributes) == 88, "attributes at 88");
QE_STATIC_ASSERT(offsetof(qe_get_document, attribute_count) == 96, "attribute count at 96");
QE_STATIC_ASSERT(sizeof(qe_verify_finding) == 48, "finding record is 48 bytes");
QE_STATIC_ASSERT(offsetof(qe_verify_finding, value) == 8, "finding value at 8");
QE_STATIC_ASSERT(offsetof(qe_verify_finding, subject) == 16, "finding subject at 16");
QE_STATIC_ASSERT(offsetof(qe_verify_finding, subject_length) == 24, "subject length at 24");
QE_STATIC_ASSERT(offsetof(qe_verify_finding, detail) == 32, "finding detail at 32");
QE_STATIC_ASSERT(offsetof(qe_verify_finding, detail_length) == 40, "detail length at 40");
QE_STATIC_ASSERT(sizeof(qe_query_result) == 128, "query result prefix is 128 bytes");
QE_STATIC_ASSERT(sizeof(qe_query_snippets) == 24, "query snippets prefix is 24 bytes");
QE_STATIC_ASSERT(sizeof(qe_search_result) == 112, "search result prefix is 112 bytes");
QE_STATIC_ASSERT(sizeof(qe_count_grouped_result) == 48, "grouped count prefix is 48 bytes");
QE_STATIC_ASSERT(sizeof(qe_get_result) == 40, "get result prefix is 40 bytes");
QE_STATIC_ASSERT(offsetof(qe_get_result, missing_count) == 24, "missing count at 24");
QE_STATIC_ASSERT(sizeof(qe_scan_result) == 64, "scan result prefix is 64 bytes");
QE_STATIC_ASSERT(offsetof(qe_scan_result, generation) == 24 && offsetof(qe_scan_result, has_next_cursor) == 32 &&
                     offsetof(qe_scan_result, next_cursor_segment_id) == 36 &&
                     offsetof(qe_scan_result, next_cursor_start) == 52 &&
                     offsetof(qe_scan_result, next_cursor_phase) == 56,
                 "scan cursor fields");
QE_STATIC_ASSERT(offsetof(qe_count_grouped_result, null_count) == 24 &&
                     offsetof(qe_count_grouped_result, total_count) == 32 &&
                     offsetof(qe_count_grouped_result, generation) == 40,
                 "grouped count figures");
QE_STATIC_ASSERT(offsetof(qe_get_result, generation) == 32, "get generation at 32");
QE_STATIC_ASSERT(sizeof(qe_namespace_list_result) == 24, "namespace list prefix is 24 bytes");
QE_STATIC_ASSERT(sizeof(qe_verify_result) == 48, "verify result prefix is 48 bytes");
QE_STATIC_ASSERT(offsetof(qe_verify_result, manifest_generation) == 24, "manifest generation at 24");
QE_STATIC_ASSERT(offsetof(qe_verify_result, manifest_segments_examined) == 32, "segments at 32");
QE_STATIC_ASSERT(offsetof(qe_verify_result, wal_records_accepted) == 40, "log records at 40");
QE_STATIC_ASSERT(offsetof(qe_query_result, hits) == 8 && offsetof(qe_query_result, hit_count) == 16,
                 "query arena fields at 8 and 16");
QE_STATIC_ASSERT(offsetof(qe_search_result, hits) == 8 && offsetof(qe_search_result, hit_count) == 16,
                 "search arena fields at 8 and 16");
QE_STATIC_ASSERT(offsetof(qe_count_grouped_result, groups) == 8 &&
                     offsetof(qe_count_grouped_result, group_count) == 16,
                 "group arena fields at 8 and 16");
QE_STATIC_ASSERT(offsetof(qe_scan_result, rows) == 8 && offsetof(qe_scan_result, row_count) == 16,
                 "scan arena fields at 8 and 16");
QE_STATIC_ASSERT(offsetof(qe_query_snippets, snippets) == 8 &&
                     offsetof(qe_query_snippets, snippet_count) == 16,
                 "snippet arena fields at 8 and 16");

/* ---- Filters ---------------------------------------------------------------
 * A filter is a flat array of nodes and the index of its root. Leaves name a
 * column and carry values (qe_attribute_value, whose column_id must equal the
 * node's column); logical nodes list their children as a run of consecutive
 * nodes. Every node is reachable at most once, and the tree is at most
 * QE_MAX_FILTER_DEPTH levels deep. Filter records are read, never kept. */

#define QE_FILTER_EQ 1u
#define QE_FILTER_NE 2u
#define QE_FILTER_IN 3u
#define QE_FILTER_NOT_IN 4u
#define QE_FILTER_RANGE 5u
#define QE_FILTER_PRESENT 6u
#define QE_FILTER_ABSENT 7u
#define QE_FILTER_AND 8u
#define QE_FILTER_OR 9u
#define QE_FILTER_NOT 10u

typedef struct qe_filter_node {
  uint32_t op;     /* QE_FILTER_* */
  uint32_t column; /* column id of a leaf */
  const qe_attribute_value* values;
  uint64_t value_count;
  uint32_t has_lower; /* QE_FILTER_RANGE: 0 or 1 */
  uint32_t reserved0;
  qe_attribute_value lower;
  uint32_t lower_inclusive;
  uint32_t has_upper;
  qe_attribute_value upper;
  uint32_t upper_inclusive;
  uint32_t first_child; /* QE_FILTER_AND, _OR, _NOT */
  uint32_t child_count;
  uint32_t reserved1;
} qe_filter_node;

typedef struct qe_filter {
  uint32_t abi_size; /* at least 32 */
  uint32_t abi_reserved;
  const qe_filter_node* nodes;
  uint64_t node_count; /* 1 to QE_MAX_FILTER_NODES */
  uint32_t root;
  uint32_t reserved;
} qe_filter;

QE_STATIC_ASSERT(sizeof(qe_attribute_value) == 56, "filter values are 56 bytes");
QE_STATIC_ASSERT(sizeof(qe_filter_node) == 168 && offsetof(qe_filter_node, lower) == 32 &&
                     offsetof(qe_filter_node, upper) == 96 && offsetof(qe_filter_node, first_child) == 156,
                 "filter node layout");
QE_STATIC_ASSERT(sizeof(qe_filter) == 32 && offsetof(qe_filter, root) == 24, "filter record layout");

/* ---- Opening stores -------------------------------------------------------
 * Open requests are read, never kept: paths and texts are copied. */

typedef struct qe_open_request {
  uint32_t abi_size; /* at least 64 */
  uint32_t abi_reserved;
  const char* path; /* UTF-8, no NUL byte, not empty */
  uint64_t path_length;
  uint32_t access_mode;     /* 0 read-write, 1 read-only */
  uint32_t durability_mode; /* 0, 1 or 2 (2 is refused by the open) */
  uint32_t commit_tier;     /* 0, 1 or 2 */
  uint32_t padding;
  uint64_t close_timeout_ms;
  uint64_t memory_budget;           /* UINT64_MAX: unlimited */
  uint64_t temporary_memory_budget; /* UINT64_MAX: unlimited */
} qe_open_request;

typedef struct qe_model_descriptor {
  const char* model_id;
  uint64_t model_id_length;
  const char* model_version;
  uint64_t model_version_length;
  const uint8_t* model_bytes;
  uint64_t model_bytes_length;
  uint32_t dims;
  uint32_t normalization; /* 0 or 1 */
  const char* prompt_prefix;
  uint64_t prompt_prefix_length;
  uint32_t model_parameter;
  uint32_t runtime;       /* 1, 2 or 3 */
  uint32_t compute_units; /* 1 to 4 */
  uint32_t has_os_build;  /* 0 or 1 */
  const char* os_build;
  uint64_t os_build_length;
} qe_model_descriptor;

typedef struct qe_epoch_request {
  uint32_t abi_size; /* at least 240 */
  uint32_t abi_reserved;
  qe_model_descriptor document_model;
  qe_model_descriptor query_model;
  const uint8_t* epoch_bytes;
  uint64_t epoch_bytes_length;
  uint32_t tokenizer_profile; /* 0, 1 or 2 */
  uint32_t reserved;
} qe_epoch_request;

typedef struct qe_attribute_declaration {
  uint32_t attribute_id; /* not 0: id 0 is "ts" */
  uint32_t padding;
  const char* name;
  uint64_t name_length;
  uint32_t attribute_type; /* 1 U64, 2 I64, 3 F64, 4 Bool, 5 DictionaryString, 6 RawString, 7 Id128 */
  uint32_t nullable;       /* 0 or 1 */
} qe_attribute_declaration;

typedef struct qe_namespace_schema {
  uint32_t abi_size; /* at least 48 */
  uint32_t abi_reserved;
  const qe_attribute_declaration* attributes;
  uint64_t attribute_count;
  uint32_t has_vector_space; /* 0 or 1 */
  uint32_t dimensions;
  uint32_t normalization; /* 0 or 1 */
  uint32_t padding;
  const qe_epoch_request* epoch; /* optional */
} qe_namespace_schema;

typedef struct qe_namespace_open_request {
  uint32_t abi_size; /* at least 112 */
  uint32_t abi_reserved;
  const char* namespace_root;
  uint64_t namespace_root_length;
  const char* namespace_name;
  uint64_t namespace_name_length;
  qe_open_request open; /* its path fields are not read */
  const qe_namespace_schema* schema;
} qe_namespace_open_request;

typedef struct qe_open_migrations_result {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  uint64_t generation; /* the store's generation when the open finished */
  uint32_t flags;      /* bit 0: schema change persisted; bit 1: torn log tail repaired */
  uint32_t constant;   /* 0x00010002 */
} qe_open_migrations_result;

/* Opens (writable: creates with its parents) the store directory of the
 * request and writes a new handle to *out_handle (8-byte aligned). */
QE_API qe_status qe_open(const qe_open_request* request, uint64_t* out_handle);
/* As qe_open, declaring the store's epoch. The epoch record is checked first. */
QE_API qe_status qe_open_with_epoch(const qe_open_request* request, const qe_epoch_request* epoch,
                                    uint64_t* out_handle);
/* Opens a store read-only under whatever epoch it has stamped. */
QE_API qe_status qe_open_inspection(const char* path, uint64_t path_length, uint64_t* out_handle);
/* What the open of `handle`'s store recorded. */
QE_API qe_status qe_open_migrations(uint64_t handle, qe_open_migrations_result* out);

/* Opens (writable: creates) the store named `namespace_name` under the
 * namespace root, following the root's route to its current directory, with
 * the schema record's attributes and vector space (or fixed record-only
 * epoch); the _with_tokenizer form selects built-in tokenizer profile 0, 1
 * or 2. */
QE_API qe_status qe_namespace_open(const qe_namespace_open_request* request, uint64_t* out_handle);
QE_API qe_status qe_namespace_open_with_tokenizer(const qe_namespace_open_request* request,
                                                  uint32_t tokenizer_profile, uint64_t* out_handle);

QE_STATIC_ASSERT(sizeof(qe_open_request) == 64, "open request is 64 bytes");
QE_STATIC_ASSERT(offsetof(qe_open_request, path) == 8, "path at 8");
QE_STATIC_ASSERT(offsetof(qe_open_request, path_length) == 16, "path length at 16");
QE_STATIC_ASSERT(offsetof(qe_open_request, access_mode) == 24, "access mode at 24");
QE_STATIC_ASSERT(offsetof(qe_open_request, durability_mode) == 28, "durability mode at 28");
QE_STATIC_ASSERT(offsetof(qe_open_request, commit_tier) == 32, "commit tier at 32");
QE_STATIC_ASSERT(offsetof(qe_open_request, close_timeout_ms) == 40, "close timeout at 40");
QE_STATIC_ASSERT(offsetof(qe_open_request, memory_budget) == 48, "memory budget at 48");
QE_STATIC_ASSERT(offsetof(qe_open_request, temporary_memory_budget) == 56, "temporary budget at 56");
QE_STATIC_ASSERT(sizeof(qe_model_descriptor) == 104, "model descriptor is 104 bytes");
QE_STATIC_ASSERT(offsetof(qe_model_descriptor, model_bytes) == 32, "model bytes at 32");
QE_STATIC_ASSERT(offsetof(qe_model_descriptor, dims) == 48, "dims at 48");
QE_STATIC_ASSERT(offsetof(qe_model_descriptor, normalization) == 52, "normalization at 52");
QE_STATIC_ASSERT(offsetof(qe_model_descriptor, prompt_prefix) == 56, "prompt prefix at 56");
QE_STATIC_ASSERT(offsetof(qe_model_descriptor, model_parameter) == 72, "model parameter at 72");
QE_STATIC_ASSERT(offsetof(qe_model_descriptor, runtime) == 76, "runtime at 76");
QE_STATIC_ASSERT(offsetof(qe_model_descriptor, compute_units) == 80, "compute units at 80");
QE_STATIC_ASSERT(offsetof(qe_model_descriptor, has_os_build) == 84, "os build flag at 84");
QE_STATIC_ASSERT(offsetof(qe_model_descriptor, os_build) == 88, "os build at 88");
QE_STATIC_ASSERT(offsetof(qe_model_descriptor, os_build_length) == 96, "os build length at 96");
QE_STATIC_ASSERT(sizeof(qe_epoch_request) == 240, "epoch request is 240 bytes");
QE_STATIC_ASSERT(offsetof(qe_epoch_request, document_model) == 8, "document model at 8");
QE_STATIC_ASSERT(offsetof(qe_epoch_request, query_model) == 112, "query model at 112");
QE_STATIC_ASSERT(offsetof(qe_epoch_request, epoch_bytes) == 216, "epoch bytes at 216");
QE_STATIC_ASSERT(offsetof(qe_epoch_request, epoch_bytes_length) == 224, "epoch bytes length at 224");
QE_STATIC_ASSERT(offsetof(qe_epoch_request, tokenizer_profile) == 232, "tokenizer profile at 232");
QE_STATIC_ASSERT(offsetof(qe_epoch_request, reserved) == 236, "epoch reserved word at 236");
QE_STATIC_ASSERT(sizeof(qe_attribute_declaration) == 32, "attribute declaration is 32 bytes");
QE_STATIC_ASSERT(offsetof(qe_attribute_declaration, name) == 8, "attribute name at 8");
QE_STATIC_ASSERT(offsetof(qe_attribute_declaration, attribute_type) == 24, "attribute type at 24");
QE_STATIC_ASSERT(offsetof(qe_attribute_declaration, nullable) == 28, "nullable at 28");
QE_STATIC_ASSERT(sizeof(qe_namespace_schema) == 48, "namespace schema is 48 bytes");
QE_STATIC_ASSERT(offsetof(qe_namespace_schema, has_vector_space) == 24, "vector space flag at 24");
QE_STATIC_ASSERT(offsetof(qe_namespace_schema, dimensions) == 28, "dimensions at 28");
QE_STATIC_ASSERT(offsetof(qe_namespace_schema, normalization) == 32, "schema normalization at 32");
QE_STATIC_ASSERT(offsetof(qe_namespace_schema, epoch) == 40, "schema epoch at 40");
QE_STATIC_ASSERT(sizeof(qe_namespace_open_request) == 112, "namespace open request is 112 bytes");
QE_STATIC_ASSERT(offsetof(qe_namespace_open_request, namespace_name) == 24, "namespace name at 24");
QE_STATIC_ASSERT(offsetof(qe_namespace_open_request, open) == 40, "embedded open request at 40");
QE_STATIC_ASSERT(offsetof(qe_namespace_open_request, schema) == 104, "namespace schema at 104");
QE_STATIC_ASSERT(sizeof(qe_open_migrations_result) == 24, "open migrations record is 24 bytes");
QE_STATIC_ASSERT(offsetof(qe_open_migrations_result, generation) == 8, "open generation at 8");
QE_STATIC_ASSERT(offsetof(qe_open_migrations_result, flags) == 16, "open flags at 16");
QE_STATIC_ASSERT(offsetof(qe_open_migrations_result, constant) == 20, "open constant at 20");
QE_STATIC_ASSERT(offsetof(qe_namespace_open_request, namespace_root) == 8, "namespace root at 8");
QE_STATIC_ASSERT(offsetof(qe_namespace_open_request, namespace_root_length) == 16, "namespace root length at 16");
QE_STATIC_ASSERT(offsetof(qe_namespace_open_request, namespace_name_length) == 32, "namespace name length at 32");
QE_STATIC_ASSERT(offsetof(qe_namespace_schema, attributes) == 8, "schema attributes at 8");
QE_STATIC_ASSERT(offsetof(qe_namespace_schema, attribute_count) == 16, "schema attribute count at 16");

/* ---- Document writes ------------------------------------------------------ */

/* One document of qe_ingest, and the `document` part of an upsert document.
 * A document id is two halves, the high 64 bits first. */
typedef struct qe_ingest_document {
  uint32_t abi_size; /* 88 to 65,536 */
  uint32_t abi_reserved;
  uint64_t doc_id_high;
  uint64_t doc_id_low;
  uint64_t revision;
  int64_t timestamp;        /* the document's "ts" value */
  const float* vector;      /* 4-byte aligned */
  uint64_t vector_len;      /* must equal the request's dimension */
  const uint8_t* metadata;  /* UTF-8 text; other bytes fail the write */
  uint64_t metadata_len;
  const char* text;         /* UTF-8 */
  uint64_t text_len;        /* 0: the document has no text */
} qe_ingest_document;

/* One document of qe_upsert: an ingest document and its attribute values
 * (qe_attribute_value records; value_type 0 is null, 1 U64, 2 I64, 3 F64,
 * 4 Bool, 5 String, 6 Id128 with its low half in u64_value). */
typedef struct qe_upsert_document {
  uint32_t abi_size; /* 112 to 65,536 */
  uint32_t abi_reserved;
  qe_ingest_document document;
  const qe_attribute_value* attributes; /* 8-byte aligned */
  uint64_t attribute_count;
} qe_upsert_document;

typedef struct qe_upsert_request {
  uint32_t abi_size; /* at least 32 */
  uint32_t abi_reserved;
  const qe_upsert_document* documents; /* 8-byte aligned, stride 112 */
  uint64_t document_count;
  uint64_t dimension; /* the vector length every document carries */
} qe_upsert_request;

typedef struct qe_ingest_request {
  uint32_t abi_size; /* at least 32 */
  uint32_t abi_reserved;
  const qe_ingest_document* documents; /* 8-byte aligned, stride 88 */
  uint64_t document_count;
  uint64_t dimension;
} qe_ingest_request;

#define QE_REVISION_CONDITION_NONE 0u
#define QE_REVISION_CONDITION_EXACTLY 1u /* a live document with exactly `revision` exists */
#define QE_REVISION_CONDITION_ABSENT 2u  /* no live document exists */

typedef struct qe_revision_condition {
  uint32_t kind;
  uint32_t reserved;
  uint64_t revision; /* 0 unless kind is EXACTLY */
} qe_revision_condition;

typedef struct qe_upsert_conditional_request {
  uint32_t abi_size; /* at least 56 */
  uint32_t abi_reserved;
  qe_upsert_request upsert;
  const qe_revision_condition* conditions; /* one per document, in batch order */
  uint64_t condition_count;                /* must equal upsert.document_count */
} qe_upsert_conditional_request;

/* The result of every document write and delete; written only on success. */
typedef struct qe_write_result {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  uint64_t last_seq;   /* log sequence of the write's last record */
  uint64_t generation; /* active generation after the write */
} qe_write_result;

/* Filled when a conditional write fails on a revision condition. */
typedef struct qe_revision_conflict {
  uint32_t abi_size; /* at least 56 */
  uint32_t abi_reserved;
  uint64_t entry_index; /* first failing entry of the batch */
  uint64_t doc_id_high;
  uint64_t doc_id_low;
  uint32_t condition_kind; /* 1 EXACTLY, 2 ABSENT */
  uint32_t current_exists; /* 1 when a live version exists */
  uint64_t expected_revision;
  uint64_t current_revision;
} qe_revision_conflict;

/* Writes documents: a higher revision replaces the stored version, an equal
 * one is skipped, a lower one fails with QE_ERR_STALE_REVISION. */
QE_API qe_status qe_upsert(uint64_t handle, const qe_upsert_request* request, qe_write_result* result);
/* As qe_upsert with one revision condition per document; a failed condition
 * returns QE_ERR_REVISION_CONFLICT and fills *conflict. */
QE_API qe_status qe_upsert_conditional(uint64_t handle, const qe_upsert_conditional_request* request,
                                       qe_write_result* result, qe_revision_conflict* conflict);
/* Writes documents without attributes. */
QE_API qe_status qe_ingest(uint64_t handle, const qe_ingest_request* request, qe_write_result* result);

QE_STATIC_ASSERT(sizeof(qe_ingest_document) == 88, "ingest document is 88 bytes");
QE_STATIC_ASSERT(offsetof(qe_ingest_document, doc_id_high) == 8, "id high half at 8");
QE_STATIC_ASSERT(offsetof(qe_ingest_document, revision) == 24, "revision at 24");
QE_STATIC_ASSERT(offsetof(qe_ingest_document, vector) == 40, "vector at 40");
QE_STATIC_ASSERT(offsetof(qe_ingest_document, metadata) == 56, "metadata at 56");
QE_STATIC_ASSERT(offsetof(qe_ingest_document, text_len) == 80, "text length at 80");
QE_STATIC_ASSERT(sizeof(qe_attribute_value) == 56, "attribute value is 56 bytes");
QE_STATIC_ASSERT(sizeof(qe_upsert_document) == 112, "upsert document is 112 bytes");
QE_STATIC_ASSERT(offsetof(qe_upsert_document, attributes) == 96, "attributes at 96");
QE_STATIC_ASSERT(sizeof(qe_upsert_request) == 32, "upsert request is 32 bytes");
QE_STATIC_ASSERT(sizeof(qe_ingest_request) == 32, "ingest request is 32 bytes");
QE_STATIC_ASSERT(sizeof(qe_revision_condition) == 16, "revision condition is 16 bytes");
QE_STATIC_ASSERT(sizeof(qe_upsert_conditional_request) == 56, "conditional upsert request is 56 bytes");
QE_STATIC_ASSERT(offsetof(qe_upsert_conditional_request, conditions) == 40, "conditions at 40");
QE_STATIC_ASSERT(sizeof(qe_write_result) == 24, "write result is 24 bytes");
QE_STATIC_ASSERT(sizeof(qe_revision_conflict) == 56, "revision conflict is 56 bytes");
QE_STATIC_ASSERT(offsetof(qe_revision_conflict, condition_kind) == 32, "condition kind at 32");
QE_STATIC_ASSERT(offsetof(qe_revision_conflict, expected_revision) == 40, "expected revision at 40");

/* ---- Store verification --------------------------------------------------- */

typedef struct qe_verify_request {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  const char* path; /* the store directory (UTF-8, no NUL) */
  uint64_t path_length;
} qe_verify_request;

/* Checks the store directory offline (no handle, no lock) and writes its
 * findings to *result (abi_size at least 48, abi_reserved 0 on input). A
 * store with problems still returns QE_OK with a non-empty findings arena;
 * release it with qe_verify_result_free. */
QE_API qe_status qe_verify(const qe_verify_request* request, qe_verify_result* result);

QE_STATIC_ASSERT(sizeof(qe_verify_request) == 24, "verify request is 24 bytes");
QE_STATIC_ASSERT(offsetof(qe_verify_request, path) == 8, "verify path at 8");
QE_STATIC_ASSERT(offsetof(qe_verify_request, path_length) == 16, "verify path length at 16");
QE_STATIC_ASSERT(offsetof(qe_verify_result, findings) == 8, "verify findings at 8");
QE_STATIC_ASSERT(offsetof(qe_verify_result, finding_count) == 16, "verify finding count at 16");

/* ---- Sealing ---------------------------------------------------------------- */

typedef struct qe_seal_request {
  uint32_t abi_size; /* at least 16 */
  uint32_t abi_reserved;
  uint64_t cancel_token; /* 0: none */
} qe_seal_request;

typedef struct qe_seal_result {
  uint32_t abi_size; /* at least 16 */
  uint32_t abi_reserved;
  uint64_t generation; /* the commit generation after the seal */
} qe_seal_result;

/* Writes the rows written since the last seal into a new segment file, commits
 * it in the manifest and shortens the log. With no such rows nothing is
 * written and the current generation is returned. */
QE_API qe_status qe_seal(uint64_t handle, const qe_seal_request* request, qe_seal_result* result);

QE_STATIC_ASSERT(sizeof(qe_seal_request) == 16, "seal request is 16 bytes");
QE_STATIC_ASSERT(sizeof(qe_seal_result) == 16, "seal result is 16 bytes");

/* ---- Deletes by id ------------------------------------------------------------ */

typedef struct qe_delete_request {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  const uint64_t* ids; /* id_count ids of two words each: high half, then low half */
  uint64_t id_count;   /* at least 1 */
} qe_delete_request;

typedef struct qe_delete_conditional_request {
  uint32_t abi_size; /* at least 48 */
  uint32_t abi_reserved;
  qe_delete_request delete_request;
  const qe_revision_condition* conditions; /* one per id, in request order */
  uint64_t condition_count;                /* must equal delete_request.id_count */
} qe_delete_conditional_request;

/* Deletes the documents by id. Ids that exist nowhere still log a delete
 * record and take a new generation. */
QE_API qe_status qe_delete(uint64_t handle, const qe_delete_request* request, qe_write_result* result);
/* As qe_delete under one revision condition per id; a failed condition fills
 * *conflict and returns QE_ERR_REVISION_CONFLICT. */
QE_API qe_status qe_delete_conditional(uint64_t handle, const qe_delete_conditional_request* request,
                                       qe_write_result* result, qe_revision_conflict* conflict);

QE_STATIC_ASSERT(sizeof(qe_delete_request) == 24, "delete request is 24 bytes");
QE_STATIC_ASSERT(sizeof(qe_delete_conditional_request) == 48, "conditional delete request is 48 bytes");
QE_STATIC_ASSERT(offsetof(qe_delete_conditional_request, conditions) == 32, "delete conditions at 32");

/* ---- Reads by id and by order --------------------------------------------------
 * Every read pins one view of the store and reports that view's active-segment
 * generation. Time ranges are half-open: timestamp_start <= ts < timestamp_end. */

typedef struct qe_get_request {
  uint32_t abi_size; /* at least 40 */
  uint32_t abi_reserved;
  const uint64_t* ids; /* id_count ids of two words each: high half, then low half */
  uint64_t id_count;   /* at least 1 */
  uint32_t include_vector; /* each 0 or 1 */
  uint32_t include_text;
  uint32_t include_metadata;
  uint32_t include_attributes;
} qe_get_request;

/* One qe_get_document per requested id, in request order; an id without a
 * live document comes back with found 0 and the id as written. In a document
 * version_field_0 is the revision and version_field_1 the timestamp. Release
 * with qe_get_result_free. */
QE_API qe_status qe_get(uint64_t handle, const qe_get_request* request, qe_get_result* result);

typedef struct qe_count_request {
  uint32_t abi_size; /* at least 40 */
  uint32_t abi_reserved;
  const qe_filter* filter; /* NULL: no attribute filter */
  uint32_t has_timestamp_range; /* 0 or 1; without it both bounds must be 0 */
  uint32_t unused;
  int64_t timestamp_start;
  int64_t timestamp_end;
} qe_count_request;

typedef struct qe_count_result {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  uint64_t count;
  uint64_t generation;
} qe_count_result;

typedef struct qe_count_grouped_request {
  uint32_t abi_size; /* at least 64 */
  uint32_t abi_reserved;
  qe_count_request count;
  uint32_t group_by_attribute; /* a U64, I64, DictionaryString or RawString column */
  uint32_t reserved;           /* 0 */
  uint64_t group_limit;        /* 1 to QE_MAX_COUNT_GROUPS */
} qe_count_grouped_request;

/* Live documents matching the filter and the time range. */
QE_API qe_status qe_count(uint64_t handle, const qe_count_request* request, qe_count_result* result);
/* The same selection counted per distinct value of one attribute, groups in
 * ascending key order; release with qe_count_grouped_result_free. */
QE_API qe_status qe_count_grouped(uint64_t handle, const qe_count_grouped_request* request,
                                  qe_count_grouped_result* result);

#define QE_SCAN_ORDER_STORAGE 0u
#define QE_SCAN_ORDER_TIMESTAMP_ASCENDING 1u
#define QE_SCAN_ORDER_TIMESTAMP_DESCENDING 2u
#define QE_SCAN_ORDER_ATTRIBUTE_ASCENDING 3u  /* qe_scan_ordered only */
#define QE_SCAN_ORDER_ATTRIBUTE_DESCENDING 4u /* qe_scan_ordered only */

typedef struct qe_scan_request {
  uint32_t abi_size; /* at least 112 */
  uint32_t abi_reserved;
  uint64_t cursor_generation;    /* 0: first page, and every cursor field 0 */
  uint8_t cursor_segment_id[16]; /* a sealed cursor's segment; zero for an active one */
  uint32_t cursor_start;
  uint32_t cursor_phase; /* 0 sealed, 1 active */
  uint64_t limit;        /* 1 to QE_MAX_DOCUMENT_SCAN_LIMIT */
  uint32_t order;        /* QE_SCAN_ORDER_*; qe_scan takes 0 to 2 */
  uint32_t include_vector; /* each 0 or 1 */
  uint32_t include_text;
  uint32_t include_metadata;
  uint32_t include_attributes;
  uint32_t has_timestamp_range;
  int64_t timestamp_start;
  int64_t timestamp_end;
  const qe_filter* filter; /* NULL: none */
  uint64_t cancel_token;   /* 0: none */
  uint64_t deadline_ns;    /* 0: none; not together with cancel_token */
} qe_scan_request;

typedef struct qe_scan_ordered_request {
  uint32_t abi_size; /* at least 136 */
  uint32_t abi_reserved;
  qe_scan_request scan;
  uint32_t order_attribute_id;        /* column of orders 3 and 4, else 0 */
  uint32_t cursor_order;              /* the order the cursor was issued for; 0 without a cursor */
  uint32_t cursor_order_attribute_id; /* its column, else 0 */
  uint32_t unused;
} qe_scan_ordered_request;

/* One page of live documents in storage or timestamp order. A next cursor
 * names the first document of the next page; any write to the store makes it
 * stale (QE_ERR_SCAN_STALE). Release with qe_scan_result_free. */
QE_API qe_status qe_scan(uint64_t handle, const qe_scan_request* request, qe_scan_result* result);
/* As qe_scan, also in the order of one u64, i64 or f64 attribute. */
QE_API qe_status qe_scan_ordered(uint64_t handle, const qe_scan_ordered_request* request, qe_scan_result* result);

QE_STATIC_ASSERT(sizeof(qe_get_request) == 40, "get request is 40 bytes");
QE_STATIC_ASSERT(offsetof(qe_get_request, id_count) == 16 && offsetof(qe_get_request, include_vector) == 24 &&
                     offsetof(qe_get_request, include_attributes) == 36,
                 "get request fields");
QE_STATIC_ASSERT(sizeof(qe_count_request) == 40, "count request is 40 bytes");
QE_STATIC_ASSERT(offsetof(qe_count_request, has_timestamp_range) == 16 &&
                     offsetof(qe_count_request, timestamp_start) == 24 &&
                     offsetof(qe_count_request, timestamp_end) == 32,
                 "count request fields");
QE_STATIC_ASSERT(sizeof(qe_count_result) == 24 && offsetof(qe_count_result, generation) == 16,
                 "count result layout");
QE_STATIC_ASSERT(sizeof(qe_count_grouped_request) == 64 && offsetof(qe_count_grouped_request, count) == 8 &&
                     offsetof(qe_count_grouped_request, group_by_attribute) == 48 &&
                     offsetof(qe_count_grouped_request, reserved) == 52 &&
                     offsetof(qe_count_grouped_request, group_limit) == 56,
                 "grouped count request layout");
QE_STATIC_ASSERT(sizeof(qe_scan_request) == 112, "scan request is 112 bytes");
QE_STATIC_ASSERT(offsetof(qe_scan_request, cursor_segment_id) == 16 && offsetof(qe_scan_request, cursor_start) == 32 &&
                     offsetof(qe_scan_request, cursor_phase) == 36 && offsetof(qe_scan_request, limit) == 40 &&
                     offsetof(qe_scan_request, order) == 48 && offsetof(qe_scan_request, include_vector) == 52 &&
                     offsetof(qe_scan_request, include_attributes) == 64 &&
                     offsetof(qe_scan_request, has_timestamp_range) == 68 &&
                     offsetof(qe_scan_request, timestamp_start) == 72 &&
                     offsetof(qe_scan_request, timestamp_end) == 80 && offsetof(qe_scan_request, filter) == 88 &&
                     offsetof(qe_scan_request, cancel_token) == 96 && offsetof(qe_scan_request, deadline_ns) == 104,
                 "scan request fields");
QE_STATIC_ASSERT(sizeof(qe_scan_ordered_request) == 136 && offsetof(qe_scan_ordered_request, scan) == 8 &&
                     offsetof(qe_scan_ordered_request, order_attribute_id) == 120 &&
                     offsetof(qe_scan_ordered_request, cursor_order) == 124 &&
                     offsetof(qe_scan_ordered_request, cursor_order_attribute_id) == 128,
                 "ordered scan request layout");

/* ---- Vector search -----------------------------------------------------------------
 * The k live documents nearest a query vector by squared Euclidean distance.
 * A store answers exactly until maintenance has built graphs on its sealed
 * segments (open with an epoch, seal, maintain); tier 3 asks for the graph on
 * every sealed segment. Hits are ranked best first. */

typedef struct qe_search_request {
  uint32_t abi_size; /* at least 96 */
  uint32_t abi_reserved;
  const float* vector;
  uint64_t vector_len;
  uint64_t dimension;        /* nonzero and equal to vector_len */
  uint64_t k;                /* 1 to QE_MAX_K */
  uint64_t max_scan_workers; /* 0: 4 for exact queries, all workers for code scans */
  uint32_t has_tier;         /* 0 or 1 */
  uint32_t tier;             /* 0 to 3 (1: exact f32 rows, 2: stored codes, 3: graph); 0 without has_tier */
  uint32_t graph_profile;    /* 0 or 1 (tier 3: the 4k beam-width rule) */
  uint32_t reserved;         /* 0 */
  uint64_t graph_width;      /* tier 3: the beam width, 0 = adaptive */
  uint64_t graph_extra;      /* tier 3: the seed of the graph query's quantization */
  uint64_t cancel_token;     /* 0: none */
  uint64_t deadline_ns;      /* 0: none; not together with cancel_token */
} qe_search_request;

typedef struct qe_search_filtered_request {
  uint32_t abi_size; /* at least 112 */
  uint32_t abi_reserved;
  qe_search_request search;
  const qe_filter* filter; /* not NULL */
} qe_search_filtered_request;

/* One hit of a search result (64 bytes). */
typedef struct qe_search_hit {
  uint32_t has_segment_id; /* 1: the hit lies in the sealed segment segment_id */
  uint32_t reserved0;
  uint8_t segment_id[16];
  uint32_t row;         /* row within its segment */
  uint32_t has_version; /* 1: doc id and revision are set */
  uint64_t doc_id_high;
  uint64_t doc_id_low;
  uint64_t revision;
  float score; /* the negated squared Euclidean distance */
  uint32_t reserved1;
} qe_search_hit;

/* Writes the hits (qe_search_hit records) and, in figures: [0] the
 * active-segment generation of the searched view, then the plan words:
 * [1] dimensions scored, [2] bytes scored, [3] worker threads, [4] graph
 * traversals, [5] graph regions loaded, [6] entry-seed sets loaded, [7]
 * visited-set clears, [8] candidates scored in code space, [9] candidates
 * rescored exactly, [10] segments skipped by their norm bounds (unfiltered
 * search; 0 for filtered ones). Release with qe_search_result_free. */
QE_API qe_status qe_search(uint64_t handle, const qe_search_request* request, qe_search_result* result);
/* As qe_search over the documents that pass the filter. */
QE_API qe_status qe_search_filtered(uint64_t handle, const qe_search_filtered_request* request,
                                    qe_search_result* result);

QE_STATIC_ASSERT(sizeof(qe_search_request) == 96, "search request is 96 bytes");
QE_STATIC_ASSERT(offsetof(qe_search_request, vector) == 8 && offsetof(qe_search_request, vector_len) == 16 &&
                     offsetof(qe_search_request, dimension) == 24 && offsetof(qe_search_request, k) == 32 &&
                     offsetof(qe_search_request, max_scan_workers) == 40 &&
                     offsetof(qe_search_request, has_tier) == 48 && offsetof(qe_search_request, tier) == 52 &&
                     offsetof(qe_search_request, graph_profile) == 56 &&
                     offsetof(qe_search_request, reserved) == 60 &&
                     offsetof(qe_search_request, graph_width) == 64 &&
                     offsetof(qe_search_request, graph_extra) == 72 &&
                     offsetof(qe_search_request, cancel_token) == 80 &&
                     offsetof(qe_search_request, deadline_ns) == 88,
                 "search request fields");
QE_STATIC_ASSERT(sizeof(qe_search_filtered_request) == 112 && offsetof(qe_search_filtered_request, search) == 8 &&
                     offsetof(qe_search_filtered_request, filter) == 104,
                 "filtered search request layout");
QE_STATIC_ASSERT(sizeof(qe_search_hit) == 64 && offsetof(qe_search_hit, segment_id) == 8 &&
                     offsetof(qe_search_hit, row) == 24 && offsetof(qe_search_hit, has_version) == 28 &&
                     offsetof(qe_search_hit, doc_id_high) == 32 && offsetof(qe_search_hit, doc_id_low) == 40 &&
                     offsetof(qe_search_hit, revision) == 48 && offsetof(qe_search_hit, score) == 56 &&
                     offsetof(qe_search_hit, reserved1) == 60,
                 "search hit layout");
QE_STATIC_ASSERT(offsetof(qe_search_result, figures) == 24, "search figures at 24");

/* ---- State, statistics and schema -------------------------------------------- */

typedef struct qe_state_result {
  uint32_t abi_size; /* at least 16 */
  uint32_t abi_reserved;
  uint32_t state; /* 0 open, 1 closing, 2 closed */
  uint32_t reserved;
} qe_state_result;

typedef struct qe_stats_result {
  uint32_t abi_size; /* at least 144 */
  uint32_t abi_reserved;
  uint64_t accounted_bytes;       /* the memory accountant's total */
  uint64_t mapped_bytes;          /* mapped segment-file bytes the accountant counts */
  uint64_t resident_bytes;        /* resident part of the published segment mappings */
  uint64_t snapshot_mapped_bytes; /* mapped length of the published segment files */
  uint64_t active_segment_bytes;  /* bytes reserved by the active segment */
  uint64_t active_rows;
  uint64_t active_deleted_rows;
  uint64_t deleted_rows_bytes;
  uint64_t wal_bytes;
  uint64_t cache_bytes;
  uint64_t temporary_bytes;
  uint64_t query_pool_bytes;
  uint64_t writer_resources;    /* 0 to 2: the writer lock and the log writer */
  uint64_t pinned_read_views;
  uint64_t snapshot_references; /* holders of the published snapshot besides the store */
  uint64_t phys_footprint;      /* the process's physical footprint, 0 when unknown */
  uint32_t phys_footprint_valid;
  uint32_t reserved;
} qe_stats_result;

typedef struct qe_schema_column_result {
  uint32_t abi_size; /* at least 40 */
  uint32_t abi_reserved;
  uint64_t attribute_count; /* attribute columns ("ts" not counted) */
  uint64_t name_len;        /* byte length of the UTF-8 name, no terminator */
  uint32_t attribute_id;
  uint32_t attribute_type; /* 1 U64, 2 I64, 3 F64, 4 Bool, 5 DictionaryString, 6 RawString, 7 Id128 */
  uint32_t nullable;
  uint32_t unused;
} qe_schema_column_result;

/* The store's lifecycle state; a closing or closed store is reported. */
QE_API qe_status qe_state(uint64_t handle, qe_state_result* result);
/* Memory accounting, mapping and residency figures of an open store. */
QE_API qe_status qe_stats(uint64_t handle, qe_stats_result* result);
/* The index-th attribute column (index == attribute_count reports an all-zero
 * column). With name_buffer_len 0 only the other fields are written. */
QE_API qe_status qe_schema_column(uint64_t handle, uint64_t index, uint8_t* name_buffer, uint64_t name_buffer_len,
                                  qe_schema_column_result* result);

QE_STATIC_ASSERT(sizeof(qe_state_result) == 16, "state result is 16 bytes");
QE_STATIC_ASSERT(sizeof(qe_stats_result) == 144, "stats result is 144 bytes");
QE_STATIC_ASSERT(offsetof(qe_stats_result, writer_resources) == 104, "writer_resources at 104");
QE_STATIC_ASSERT(offsetof(qe_stats_result, phys_footprint_valid) == 136, "phys_footprint_valid at 136");
QE_STATIC_ASSERT(sizeof(qe_schema_column_result) == 40, "schema column result is 40 bytes");
QE_STATIC_ASSERT(offsetof(qe_schema_column_result, attribute_id) == 24, "attribute_id at 24");

/* ---- Snapshots ------------------------------------------------------------------- */

typedef struct qe_snapshot_request {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  const uint8_t* target; /* UTF-8 path of the new directory */
  uint64_t target_len;
} qe_snapshot_request;

typedef struct qe_snapshot_result {
  uint32_t abi_size; /* at least 16 */
  uint32_t abi_reserved;
  uint64_t generation; /* the active-segment generation the copy holds */
} qe_snapshot_result;

/* Writes a self-contained copy of the store into a new directory (missing or
 * empty, outside the store). The copy appears whole or not at all. */
QE_API qe_status qe_snapshot(uint64_t handle, const qe_snapshot_request* request, qe_snapshot_result* result);
/* Opens a read-only handle that sees the store as it is now, for as long as
 * it stays open; close it with qe_close. */
QE_API qe_status qe_open_snapshot(uint64_t handle, uint64_t* out_handle);

QE_STATIC_ASSERT(sizeof(qe_snapshot_request) == 24, "snapshot request is 24 bytes");
QE_STATIC_ASSERT(sizeof(qe_snapshot_result) == 16, "snapshot result is 16 bytes");

/* ---- Epochs ----------------------------------------------------------------------- */

typedef struct qe_epoch_identity_result {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  uint64_t embedding; /* fingerprint of the declared models and epoch bytes */
  uint64_t tokenizer; /* fingerprint of the declared tokenizer profile */
} qe_epoch_identity_result;

typedef struct qe_epoch_switch_result {
  uint32_t abi_size; /* at least 56 */
  uint32_t abi_reserved;
  uint64_t generation; /* the manifest generation after the call */
  uint64_t previous_embedding;
  uint64_t previous_tokenizer;
  uint64_t target_embedding;
  uint64_t target_tokenizer;
  uint32_t switched; /* 1: the alias changed; 0: it already was the target */
  uint32_t reserved;
} qe_epoch_switch_result;

typedef struct qe_epoch_drop_result {
  uint32_t abi_size; /* at least 32 */
  uint32_t abi_reserved;
  uint64_t generation;       /* the manifest generation after the drop */
  uint64_t removed_segments; /* segments of the epoch that were removed */
  uint64_t removed_bytes;    /* their file sizes, summed */
} qe_epoch_drop_result;

/* The identity an epoch record declares. Reads no store. */
QE_API qe_status qe_epoch_identity(const qe_epoch_request* epoch, qe_epoch_identity_result* result);
/* The identity the store behind `handle` is stamped with; QE_ERR_EPOCH_UNSTAMPED
 * when it has none. */
QE_API qe_status qe_epoch_current(uint64_t handle, qe_epoch_identity_result* result);
/* Makes the declared epoch the store's published one. Its segments must hold
 * exactly the document revisions of the published epoch; seal first. */
QE_API qe_status qe_epoch_switch_alias(uint64_t handle, const qe_epoch_request* epoch,
                                       qe_epoch_switch_result* result);
/* Removes every segment of the declared embedding epoch, which must not be the
 * published one; seal first. */
QE_API qe_status qe_epoch_drop(uint64_t handle, const qe_epoch_request* epoch, qe_epoch_drop_result* result);

QE_STATIC_ASSERT(sizeof(qe_epoch_identity_result) == 24, "epoch identity result is 24 bytes");
QE_STATIC_ASSERT(offsetof(qe_epoch_identity_result, embedding) == 8, "embedding at 8");
QE_STATIC_ASSERT(offsetof(qe_epoch_identity_result, tokenizer) == 16, "tokenizer at 16");
QE_STATIC_ASSERT(sizeof(qe_epoch_switch_result) == 56, "epoch switch result is 56 bytes");
QE_STATIC_ASSERT(offsetof(qe_epoch_switch_result, generation) == 8, "switch generation at 8");
QE_STATIC_ASSERT(offsetof(qe_epoch_switch_result, previous_embedding) == 16, "previous embedding at 16");
QE_STATIC_ASSERT(offsetof(qe_epoch_switch_result, previous_tokenizer) == 24, "previous tokenizer at 24");
QE_STATIC_ASSERT(offsetof(qe_epoch_switch_result, target_embedding) == 32, "target embedding at 32");
QE_STATIC_ASSERT(offsetof(qe_epoch_switch_result, target_tokenizer) == 40, "target tokenizer at 40");
QE_STATIC_ASSERT(offsetof(qe_epoch_switch_result, switched) == 48, "switched at 48");
QE_STATIC_ASSERT(sizeof(qe_epoch_drop_result) == 32, "epoch drop result is 32 bytes");
QE_STATIC_ASSERT(offsetof(qe_epoch_drop_result, generation) == 8, "drop generation at 8");
QE_STATIC_ASSERT(offsetof(qe_epoch_drop_result, removed_segments) == 16, "removed segments at 16");
QE_STATIC_ASSERT(offsetof(qe_epoch_drop_result, removed_bytes) == 24, "removed bytes at 24");

/* ---- Text re-indexing ------------------------------------------------------------ */

typedef struct qe_reindex_result {
  uint32_t abi_size; /* at least 16 */
  uint32_t abi_reserved;
  uint64_t manifest_generation; /* the generation after re-indexing */
} qe_reindex_result;

/* Seals, then rebuilds the text postings of every sealed segment with the
 * store's current tokenizer and publishes them as one new generation. */
QE_API qe_status qe_reindex_text(uint64_t handle, qe_reindex_result* result);

QE_STATIC_ASSERT(sizeof(qe_reindex_result) == 16, "reindex result is 16 bytes");
QE_STATIC_ASSERT(offsetof(qe_reindex_result, manifest_generation) == 8, "manifest generation at 8");
/* ---- Maintenance: graphs, consolidation, merges, retention ---------------------- */

typedef struct qe_maintain_request {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  uint64_t time_budget_ns;    /* relative; 90 % of it becomes the deadline; 0 does nothing */
  uint64_t work_budget_bytes; /* work bytes the call may spend; 0 does nothing */
} qe_maintain_request;

typedef struct qe_maintain_result {
  uint32_t abi_size; /* at least 40 */
  uint32_t abi_reserved;
  uint64_t graphs_built;        /* segments that received a graph and were published */
  uint64_t work_bytes;          /* work charged against work_budget_bytes */
  uint64_t checkpoints_resumed; /* steps that found their checkpoint present */
  uint32_t outcome;             /* 0 complete, 1 incomplete (a budget or the deadline stopped it) */
  uint32_t outcome_reserved;
} qe_maintain_result;

/* Runs one bounded maintenance cycle: graphs for sealed segments of at least
 * 30,000 rows, one consolidation, then graph refinement. Call it until
 * outcome is 0 to give every segment its approximate-search graph. */
QE_API qe_status qe_maintain(uint64_t handle, const qe_maintain_request* request, qe_maintain_result* result);

typedef struct qe_merge_sealed_request {
  uint32_t abi_size; /* at least 16 */
  uint32_t abi_reserved;
  uint64_t cancel_token; /* 0: none */
} qe_merge_sealed_request;

typedef struct qe_merge_sealed_result {
  uint32_t abi_size; /* at least 16 */
  uint32_t abi_reserved;
  uint64_t generation; /* the store's generation when merging stopped */
} qe_merge_sealed_result;

/* Folds small graph-less sealed segments (up to 16 per group, 8 MiB together,
 * one vector shape and epoch) into larger ones, one commit per group. */
QE_API qe_status qe_merge_sealed(uint64_t handle, const qe_merge_sealed_request* request,
                                 qe_merge_sealed_result* result);

typedef struct qe_apply_retention_request {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  int64_t window; /* at least 1, in the unit of the store's timestamps */
  int64_t now;
} qe_apply_retention_request;

typedef struct qe_drop_partition_request {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  int64_t start; /* inclusive */
  int64_t end;   /* exclusive; greater than start */
} qe_drop_partition_request;

typedef struct qe_partition_result {
  uint32_t abi_size; /* at least 48 */
  uint32_t abi_reserved;
  uint64_t generation;          /* the new generation when segments were dropped */
  uint64_t dropped_segments;    /* sealed segments removed from the manifest */
  uint64_t reclaimed_bytes;     /* file bytes of dropped segments whose files were removed */
  uint64_t straddling_segments; /* kept segments that overlap the range */
  uint32_t nothing_dropped;     /* 1 when no segment was dropped */
  uint32_t reserved;
} qe_partition_result;

/* Drops the sealed segments whose rows are all older than now - window. */
QE_API qe_status qe_apply_retention(uint64_t handle, const qe_apply_retention_request* request,
                                    qe_partition_result* result);
/* Drops the sealed segments whose rows all lie in [start, end). */
QE_API qe_status qe_drop_partition(uint64_t handle, const qe_drop_partition_request* request,
                                   qe_partition_result* result);

QE_STATIC_ASSERT(sizeof(qe_maintain_request) == 24, "maintain request is 24 bytes");
QE_STATIC_ASSERT(offsetof(qe_maintain_request, time_budget_ns) == 8, "time budget at 8");
QE_STATIC_ASSERT(offsetof(qe_maintain_request, work_budget_bytes) == 16, "work budget at 16");
QE_STATIC_ASSERT(sizeof(qe_maintain_result) == 40, "maintain result is 40 bytes");
QE_STATIC_ASSERT(offsetof(qe_maintain_result, graphs_built) == 8, "graphs built at 8");
QE_STATIC_ASSERT(offsetof(qe_maintain_result, work_bytes) == 16, "work bytes at 16");
QE_STATIC_ASSERT(offsetof(qe_maintain_result, checkpoints_resumed) == 24, "checkpoints resumed at 24");
QE_STATIC_ASSERT(offsetof(qe_maintain_result, outcome) == 32, "outcome at 32");
QE_STATIC_ASSERT(offsetof(qe_maintain_result, outcome_reserved) == 36, "outcome reserved at 36");
QE_STATIC_ASSERT(sizeof(qe_merge_sealed_request) == 16, "merge request is 16 bytes");
QE_STATIC_ASSERT(offsetof(qe_merge_sealed_request, cancel_token) == 8, "merge cancel token at 8");
QE_STATIC_ASSERT(sizeof(qe_merge_sealed_result) == 16, "merge result is 16 bytes");
QE_STATIC_ASSERT(offsetof(qe_merge_sealed_result, generation) == 8, "merge generation at 8");
QE_STATIC_ASSERT(sizeof(qe_apply_retention_request) == 24, "retention request is 24 bytes");
QE_STATIC_ASSERT(offsetof(qe_apply_retention_request, window) == 8, "window at 8");
QE_STATIC_ASSERT(offsetof(qe_apply_retention_request, now) == 16, "now at 16");
QE_STATIC_ASSERT(sizeof(qe_drop_partition_request) == 24, "partition request is 24 bytes");
QE_STATIC_ASSERT(offsetof(qe_drop_partition_request, start) == 8, "start at 8");
QE_STATIC_ASSERT(offsetof(qe_drop_partition_request, end) == 16, "end at 16");
QE_STATIC_ASSERT(sizeof(qe_partition_result) == 48, "partition result is 48 bytes");
QE_STATIC_ASSERT(offsetof(qe_partition_result, generation) == 8, "partition generation at 8");
QE_STATIC_ASSERT(offsetof(qe_partition_result, dropped_segments) == 16, "dropped segments at 16");
QE_STATIC_ASSERT(offsetof(qe_partition_result, reclaimed_bytes) == 24, "reclaimed bytes at 24");
QE_STATIC_ASSERT(offsetof(qe_partition_result, straddling_segments) == 32, "straddling segments at 32");
QE_STATIC_ASSERT(offsetof(qe_partition_result, nothing_dropped) == 40, "nothing dropped at 40");

/* ---- Physical purges (qe_purge, qe_await_physical_purge) --------------------
 * A purge removes documents from every file of the store. qe_purge admits it
 * and makes the decision durable in "purge.qe"; qe_await_physical_purge with
 * the returned token rewrites the files. Until then a second qe_purge fails
 * with QE_ERR_BUSY and qe_snapshot is refused; a writable open of the store
 * finishes a pending purge first. Tokens belong to the handle that admitted
 * them and are forgotten when it closes. */
typedef struct qe_purge_request {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  const uint64_t* doc_ids; /* doc_id_count ids of two words each: high half, then low half */
  uint64_t doc_id_count;   /* at least 1 */
} qe_purge_request;

typedef struct qe_purge_result {
  uint32_t abi_size; /* at least 40 */
  uint32_t abi_reserved;
  uint64_t purge_token;      /* pass to qe_await_physical_purge on this handle */
  uint64_t generation;       /* the active-segment generation at admission */
  uint64_t unmatched_count;  /* distinct requested ids without any stored row */
  uint32_t nothing_to_purge; /* 1 when no requested id has a stored row (nothing was written) */
  uint32_t reserved;
} qe_purge_result;

typedef struct qe_await_physical_purge_request {
  uint32_t abi_size; /* at least 16 */
  uint32_t abi_reserved;
  uint64_t purge_token;
} qe_await_physical_purge_request;

typedef struct qe_await_physical_purge_result {
  uint32_t abi_size; /* at least 40 */
  uint32_t abi_reserved;
  uint64_t generation;         /* the active-segment generation after the purge */
  uint64_t rewritten_segments; /* sealed segment files replaced */
  uint64_t unmatched_count;    /* as qe_purge returned it */
  uint32_t purged;             /* 1 when the physical purge ran */
  uint32_t nothing_to_purge;   /* 1 when nothing was rewritten and nothing purged */
} qe_await_physical_purge_result;

/* Admits the removal of the documents with the given ids. */
QE_API qe_status qe_purge(uint64_t handle, const qe_purge_request* request, qe_purge_result* result);
/* Carries out the purge a token of this handle admitted; the token is
 * forgotten once this succeeds, and kept after a failure so the call can be
 * repeated. */
QE_API qe_status qe_await_physical_purge(uint64_t handle, const qe_await_physical_purge_request* request,
                                         qe_await_physical_purge_result* result);

QE_STATIC_ASSERT(sizeof(qe_purge_request) == 24, "purge request is 24 bytes");
QE_STATIC_ASSERT(offsetof(qe_purge_request, doc_ids) == 8, "purge ids at 8");
QE_STATIC_ASSERT(offsetof(qe_purge_request, doc_id_count) == 16, "purge id count at 16");
QE_STATIC_ASSERT(sizeof(qe_purge_result) == 40, "purge result is 40 bytes");
QE_STATIC_ASSERT(offsetof(qe_purge_result, purge_token) == 8, "purge token at 8");
QE_STATIC_ASSERT(offsetof(qe_purge_result, generation) == 16, "purge generation at 16");
QE_STATIC_ASSERT(offsetof(qe_purge_result, unmatched_count) == 24, "purge unmatched count at 24");
QE_STATIC_ASSERT(offsetof(qe_purge_result, nothing_to_purge) == 32, "purge nothing to purge at 32");
QE_STATIC_ASSERT(offsetof(qe_purge_result, reserved) == 36, "purge result reserved at 36");
QE_STATIC_ASSERT(sizeof(qe_await_physical_purge_request) == 16, "await purge request is 16 bytes");
QE_STATIC_ASSERT(offsetof(qe_await_physical_purge_request, purge_token) == 8, "await purge token at 8");
QE_STATIC_ASSERT(sizeof(qe_await_physical_purge_result) == 40, "await purge result is 40 bytes");
QE_STATIC_ASSERT(offsetof(qe_await_physical_purge_result, generation) == 8, "await purge generation at 8");
QE_STATIC_ASSERT(offsetof(qe_await_physical_purge_result, rewritten_segments) == 16, "rewritten segments at 16");
QE_STATIC_ASSERT(offsetof(qe_await_physical_purge_result, unmatched_count) == 24, "await unmatched count at 24");
QE_STATIC_ASSERT(offsetof(qe_await_physical_purge_result, purged) == 32, "purged at 32");
QE_STATIC_ASSERT(offsetof(qe_await_physical_purge_result, nothing_to_purge) == 36, "await nothing to purge at 36");

/* ---- Queries (qe_query) ----------------------------------------------------
 * A query has a vector leg, a lexical leg (UTF-8 text analysed like stored
 * text), or both: nearest rows by squared distance, BM25 over field 0 of
 * every document, or both legs fused (hybrid), best first. */
typedef struct qe_query_request {
  uint32_t abi_size;
  uint32_t abi_reserved;
  const float* vector;       /* not read when vector_len is 0 */
  uint64_t vector_len;       /* 0: no vector leg */
  uint64_t dimension;        /* must equal vector_len */
  const char* text;          /* not read when text_len is 0 */
  uint64_t text_len;         /* 0: no lexical leg */
  uint64_t k;                /* 1 to QE_MAX_K */
  uint64_t max_scan_workers; /* 0: the default */
  uint32_t has_tier;
  uint32_t tier;             /* 0 to 3; 0 unless has_tier */
  uint32_t graph_profile;    /* 0 or 1 */
  uint32_t lexical_flags;    /* QE_QUERY_LAST_AS_PREFIX or 0 */
  uint64_t graph_width;      /* tier 3: 0 = adaptive */
  uint64_t graph_extra;      /* tier 3: quantization seed */
  uint32_t has_alpha;        /* the fusion fields need both legs */
  uint32_t rules_enabled;
  double alpha;
  uint32_t has_max_rounds;
  uint32_t quoted_phrase;
  uint64_t max_rounds;
  uint32_t identifier_token;
  uint32_t has_rarest_exact_document_frequency;
  uint64_t rarest_exact_document_frequency;
  uint64_t cancel_token; /* 0: none */
  uint64_t deadline_ns;  /* relative; 0: none; not with cancel_token */
} qe_query_request;

/* One element of a query result's hit arena. */
typedef struct qe_query_hit {
  uint32_t has_doc_id;
  uint32_t has_revision;
  uint64_t doc_id_high;
  uint64_t doc_id_low;
  uint64_t revision;
  double rank_score;      /* negated squared distance, BM25 score or fused score */
  uint32_t vector_ranked;
  uint32_t lexical_ranked;
  double vector_value;
  double lexical_score;
} qe_query_hit;

/* Runs a query; on success the hits (best first) are in result->hits and
 * belong to the caller until qe_query_result_free. The figures are laid out
 * as described with qe_query_filtered below. */
QE_API qe_status qe_query(uint64_t handle, const qe_query_request* request, qe_query_result* result);

QE_STATIC_ASSERT(sizeof(qe_query_request) == 160, "query request prefix is 160 bytes");
QE_STATIC_ASSERT(offsetof(qe_query_request, vector) == 8 && offsetof(qe_query_request, vector_len) == 16 &&
                     offsetof(qe_query_request, dimension) == 24 && offsetof(qe_query_request, text) == 32 &&
                     offsetof(qe_query_request, text_len) == 40 && offsetof(qe_query_request, k) == 48 &&
                     offsetof(qe_query_request, max_scan_workers) == 56,
                 "query request legs");
QE_STATIC_ASSERT(offsetof(qe_query_request, has_tier) == 64 && offsetof(qe_query_request, tier) == 68 &&
                     offsetof(qe_query_request, graph_profile) == 72 &&
                     offsetof(qe_query_request, lexical_flags) == 76 &&
                     offsetof(qe_query_request, graph_width) == 80 && offsetof(qe_query_request, graph_extra) == 88,
                 "query request tier fields");
QE_STATIC_ASSERT(offsetof(qe_query_request, has_alpha) == 96 && offsetof(qe_query_request, rules_enabled) == 100 &&
                     offsetof(qe_query_request, alpha) == 104 && offsetof(qe_query_request, has_max_rounds) == 112 &&
                     offsetof(qe_query_request, quoted_phrase) == 116 &&
                     offsetof(qe_query_request, max_rounds) == 120 &&
                     offsetof(qe_query_request, identifier_token) == 128 &&
                     offsetof(qe_query_request, has_rarest_exact_document_frequency) == 132 &&
                     offsetof(qe_query_request, rarest_exact_document_frequency) == 136,
                 "query request fusion fields");
QE_STATIC_ASSERT(offsetof(qe_query_request, cancel_token) == 144 && offsetof(qe_query_request, deadline_ns) == 152,
                 "query request interruption fields");
QE_STATIC_ASSERT(sizeof(qe_query_hit) == 64, "query hit is 64 bytes");

/* ---- Filtered queries and the query result layout (qe_query_filtered) -----
 * qe_query_filtered runs a query like qe_query, with an optional attribute
 * filter and "ts" range that both legs honour, and optional snippets of
 * snippet_bytes bytes per hit (0 = none; then `snippets` is not read).
 *
 * The figures of qe_query_result, by byte offset of the record: 24 the
 * active-segment generation of the pinned view; 32 (low half) the query kind
 * (0 vector only, 1 lexical only, 2 hybrid) and 36, 40, 44 the plan flags;
 * 48 whether a fusion summary exists; 56 the effective fusion weight (f64);
 * 64 the fusion rounds; 72/76 whether an embedding/tokenizer fingerprint is
 * present and 80/88 those fingerprints; 96/104 the vector leg's scanned
 * elements and bytes; 112/120 the first two lexical statistics. */
typedef struct qe_query_options {
  uint32_t abi_size; /* at least 40 */
  uint32_t abi_reserved;
  const qe_filter* filter; /* NULL: no attribute filter */
  uint32_t has_timestamp_range;
  uint32_t unused;          /* alignment; not read */
  int64_t timestamp_start;  /* inclusive; 0 unless has_timestamp_range */
  int64_t timestamp_end;    /* exclusive; 0 unless has_timestamp_range */
} qe_query_options;

QE_API qe_status qe_query_filtered(uint64_t handle, const qe_query_request* request,
                                   const qe_query_options* options, uint64_t snippet_bytes,
                                   qe_query_result* result, qe_query_snippets* snippets);

QE_STATIC_ASSERT(sizeof(qe_query_options) == 40, "query options prefix is 40 bytes");
QE_STATIC_ASSERT(offsetof(qe_query_options, filter) == 8 && offsetof(qe_query_options, has_timestamp_range) == 16 &&
                     offsetof(qe_query_options, timestamp_start) == 24 &&
                     offsetof(qe_query_options, timestamp_end) == 32,
                 "query options fields");
QE_STATIC_ASSERT(offsetof(qe_query_hit, doc_id_high) == 8 && offsetof(qe_query_hit, doc_id_low) == 16 &&
                     offsetof(qe_query_hit, revision) == 24 && offsetof(qe_query_hit, rank_score) == 32 &&
                     offsetof(qe_query_hit, vector_ranked) == 40 && offsetof(qe_query_hit, lexical_ranked) == 44 &&
                     offsetof(qe_query_hit, vector_value) == 48 && offsetof(qe_query_hit, lexical_score) == 56,
                 "query hit fields");
QE_STATIC_ASSERT(offsetof(qe_query_result, figures) == 24, "query result figures at 24");
QE_STATIC_ASSERT(offsetof(qe_query_hit, doc_id_high) == 8 && offsetof(qe_query_hit, doc_id_low) == 16 &&
                     offsetof(qe_query_hit, revision) == 24 && offsetof(qe_query_hit, rank_score) == 32 &&
                     offsetof(qe_query_hit, vector_ranked) == 40 && offsetof(qe_query_hit, lexical_ranked) == 44 &&
                     offsetof(qe_query_hit, vector_value) == 48 && offsetof(qe_query_hit, lexical_score) == 56,
                 "query hit fields");

/* ---- Queries with snippets (qe_query_with_snippets) -------------------------
 * A text query (vector_len 0) whose hits each come with a snippet: a window
 * of about snippet_bytes (nonzero) bytes of the hit's stored text, starting
 * at a match of the query's terms and placed where it holds the most of
 * them, cut on character boundaries. The hits are written to *result as by
 * qe_query, the snippets (one per hit, in hit order) to *snippets; release
 * them with qe_query_result_free and qe_query_snippets_free. Both records are
 * zeroed after their checks; snippet_bytes 0 is refused. */
QE_API qe_status qe_query_with_snippets(uint64_t handle, const qe_query_request* request, uint64_t snippet_bytes,
                                        qe_query_result* result, qe_query_snippets* snippets);

QE_STATIC_ASSERT(sizeof(qe_query_snippets) == 24, "query snippets record is 24 bytes");
QE_STATIC_ASSERT(offsetof(qe_query_snippets, abi_reserved) == 4 && offsetof(qe_query_snippets, snippets) == 8 &&
                     offsetof(qe_query_snippets, snippet_count) == 16,
                 "query snippets record fields");
QE_STATIC_ASSERT(sizeof(qe_snippet_record) == 48 && offsetof(qe_snippet_record, present) == 0 &&
                     offsetof(qe_snippet_record, reserved) == 12,
                 "snippet record head");

/* ---- Lexical cache warming (qe_warm_lexical) --------------------------------
 * Builds the text-search caches of the current read view (the lexical index
 * and its vocabulary) so that the first text query finds them ready. Changes
 * no data; honours a cancel token or a time-out like a query. */
typedef struct qe_warm_lexical_request {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  uint64_t cancel_token; /* 0: none */
  uint64_t deadline_ns;  /* 0: none; not together with cancel_token */
} qe_warm_lexical_request;

QE_API qe_status qe_warm_lexical(uint64_t handle, const qe_warm_lexical_request* request);

QE_STATIC_ASSERT(sizeof(qe_warm_lexical_request) == 24, "warm lexical request is 24 bytes");
QE_STATIC_ASSERT(offsetof(qe_warm_lexical_request, cancel_token) == 8 &&
                     offsetof(qe_warm_lexical_request, deadline_ns) == 16,
                 "warm lexical request fields");

/* ---- Namespace batches, cascades and listing ------------------------------
 * Writes that span several stores of one namespace root commit as one unit.
 * qe_namespace_batch names 2 to 128 participants under the root and opens
 * them itself; qe_namespace_batch_live runs over the caller's open handles
 * (handle i belongs to participant i); qe_namespace_delete_cascade deletes by
 * id in 1 to 128 namespaces and follows the root's cascade rules, committing
 * copy-on-write; qe_namespace_declare_cascade adds one rule. On success the
 * batches and the delete cascade write one generation per participant into
 * `generations`; the declaration leaves it alone. None of these takes a
 * handle of its own: messages go to the process-wide last error. */

typedef struct qe_namespace_participant {
  uint32_t abi_size; /* at least 120 */
  uint32_t abi_reserved;
  const char* name; /* namespace name bytes */
  uint64_t name_length;
  const qe_namespace_schema* schema; /* required */
  uint32_t tokenizer_profile;        /* 0, 1 or 2 */
  uint32_t reserved;                 /* 0 */
  qe_upsert_conditional_request upsert; /* document_count 0: no upserts */
  const uint8_t* delete_ids;            /* delete_count ids of two words each: high half, then low half; 8-byte aligned */
  uint64_t delete_count;
  const qe_filter* delete_filter; /* optional predicate delete */
} qe_namespace_participant;

typedef struct qe_namespace_batch_request {
  uint32_t abi_size; /* at least 48 */
  uint32_t abi_reserved;
  const char* root; /* namespace root path, UTF-8, not empty */
  uint64_t root_length;
  const qe_namespace_participant* participants;
  uint64_t participant_count;
  uint64_t* generations; /* participant_count entries, written on success */
} qe_namespace_batch_request;

typedef struct qe_namespace_batch_live_request {
  uint32_t abi_size; /* at least 64 */
  uint32_t abi_reserved;
  qe_namespace_batch_request batch;
  const uint64_t* handles; /* participant_count store handles */
} qe_namespace_batch_live_request;

/* One cascade rule: a document of the child whose Id128 attribute
 * `attribute_id` holds the id of a deleted parent document is deleted too.
 * The indexes name participants of the request. 4-byte aligned. */
typedef struct qe_cascade_rule {
  uint32_t abi_size; /* at least 20 */
  uint32_t abi_reserved;
  uint32_t parent_index;
  uint32_t child_index;
  uint32_t attribute_id;
} qe_cascade_rule;

typedef struct qe_namespace_list_request {
  uint32_t abi_size; /* at least 24 */
  uint32_t abi_reserved;
  const char* root;
  uint64_t root_length;
} qe_namespace_list_request;

/* The entries of a qe_namespace_list_result: names are raw directory-entry
 * bytes in ascending byte order, not NUL-terminated. */
typedef struct qe_namespace_list_entry {
  const uint8_t* name;
  uint64_t name_length;
} qe_namespace_list_entry;

QE_API qe_status qe_namespace_batch(const qe_namespace_batch_request* request);
QE_API qe_status qe_namespace_batch_live(const qe_namespace_batch_live_request* request);
QE_API qe_status qe_namespace_delete_cascade(const qe_namespace_batch_request* request);
QE_API qe_status qe_namespace_declare_cascade(const qe_namespace_batch_request* request,
                                              const qe_cascade_rule* rule);
/* Lists the namespaces (subdirectories holding "manifest.qe") of a root.
 * An empty list registers nothing and needs no free. */
QE_API qe_status qe_namespace_list(const qe_namespace_list_request* request, qe_namespace_list_result* result);

QE_STATIC_ASSERT(sizeof(qe_namespace_participant) == 120, "namespace participant is 120 bytes");
QE_STATIC_ASSERT(offsetof(qe_namespace_participant, name) == 8 &&
                     offsetof(qe_namespace_participant, name_length) == 16 &&
                     offsetof(qe_namespace_participant, schema) == 24 &&
                     offsetof(qe_namespace_participant, tokenizer_profile) == 32 &&
                     offsetof(qe_namespace_participant, reserved) == 36 &&
                     offsetof(qe_namespace_participant, upsert) == 40 &&
                     offsetof(qe_namespace_participant, delete_ids) == 96 &&
                     offsetof(qe_namespace_participant, delete_count) == 104 &&
                     offsetof(qe_namespace_participant, delete_filter) == 112,
                 "namespace participant fields");
QE_STATIC_ASSERT(sizeof(qe_upsert_conditional_request) == 56 &&
                     offsetof(qe_namespace_participant, upsert) + offsetof(qe_upsert_conditional_request, upsert) +
                             offsetof(qe_upsert_request, documents) == 56 &&
                     offsetof(qe_namespace_participant, upsert) + offsetof(qe_upsert_conditional_request, conditions) == 80 &&
                     offsetof(qe_namespace_participant, upsert) +
                             offsetof(qe_upsert_conditional_request, condition_count) == 88,
                 "embedded conditional upsert at 40");
QE_STATIC_ASSERT(sizeof(qe_namespace_batch_request) == 48, "namespace batch request is 48 bytes");
QE_STATIC_ASSERT(offsetof(qe_namespace_batch_request, root) == 8 &&
                     offsetof(qe_namespace_batch_request, root_length) == 16 &&
                     offsetof(qe_namespace_batch_request, participants) == 24 &&
                     offsetof(qe_namespace_batch_request, participant_count) == 32 &&
                     offsetof(qe_namespace_batch_request, generations) == 40,
                 "namespace batch request fields");
QE_STATIC_ASSERT(sizeof(qe_namespace_batch_live_request) == 64, "live batch request is 64 bytes");
QE_STATIC_ASSERT(offsetof(qe_namespace_batch_live_request, batch) == 8 &&
                     offsetof(qe_namespace_batch_live_request, handles) == 56,
                 "live batch request fields");
QE_STATIC_ASSERT(sizeof(qe_cascade_rule) == 20, "cascade rule is 20 bytes");
QE_STATIC_ASSERT(offsetof(qe_cascade_rule, parent_index) == 8 && offsetof(qe_cascade_rule, child_index) == 12 &&
                     offsetof(qe_cascade_rule, attribute_id) == 16,
                 "cascade rule fields");
QE_STATIC_ASSERT(sizeof(qe_namespace_list_request) == 24, "namespace list request is 24 bytes");
QE_STATIC_ASSERT(offsetof(qe_namespace_list_request, root) == 8 &&
                     offsetof(qe_namespace_list_request, root_length) == 16,
                 "namespace list request fields");
QE_STATIC_ASSERT(sizeof(qe_namespace_list_entry) == 16 && offsetof(qe_namespace_list_entry, name_length) == 8,
                 "namespace list entry is 16 bytes");
QE_STATIC_ASSERT(offsetof(qe_namespace_list_result, entries) == 8 &&
                     offsetof(qe_namespace_list_result, entry_count) == 16,
                 "namespace list result fields");

/* ---- Delete by filter (qe_delete_where) -------------------------------------
 * Deletes every live document that matches the filter and removes the
 * deleted rows physically (from the segment files, the in-memory rows and the
 * log) before it returns. A filter that matches nothing writes nothing and
 * returns the unchanged generation. Refused while a frozen snapshot is open
 * (QE_ERR_STORE_BUSY) or a physical purge is pending (QE_ERR_BUSY). */
typedef struct qe_delete_where_request {
  uint32_t abi_size; /* at least 16 */
  uint32_t abi_reserved;
  const qe_filter* filter; /* required */
} qe_delete_where_request;

typedef struct qe_delete_where_result { /* written only on success */
  uint32_t abi_size;                    /* at least 24; left as the caller set it */
  uint32_t abi_reserved;
  uint64_t deleted_count; /* distinct documents matched and deleted */
  uint64_t generation;    /* the active generation after the call */
} qe_delete_where_result;

QE_API qe_status qe_delete_where(uint64_t handle, const qe_delete_where_request* request,
                                 qe_delete_where_result* result);

QE_STATIC_ASSERT(sizeof(qe_delete_where_request) == 16, "delete-where request is 16 bytes");
QE_STATIC_ASSERT(offsetof(qe_delete_where_request, filter) == 8, "delete-where filter at 8");
QE_STATIC_ASSERT(sizeof(qe_delete_where_result) == 24, "delete-where result is 24 bytes");
QE_STATIC_ASSERT(offsetof(qe_delete_where_result, deleted_count) == 8 &&
                     offsetof(qe_delete_where_result, generation) == 16,
                 "delete-where result fields");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QE_H */
