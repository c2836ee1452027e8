// The byte form of a manifest: format version 2 of family 10 inside the
// single-block frame. Both directions run build_epoch_registry, so no
// manifest that breaks the registry rules is written or accepted.
#pragma once

#include <string_view>

#include "manifest/manifest.h"
#include "manifest/manifest_error.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

// The complete file image (frame and payload). Besides the registry rules it
// refuses, with the decoder's messages, anything the decoder would refuse
// (an unknown scheme, descriptor values out of range, text that is not
// UTF-8), so that every manifest written can be read back.
[[nodiscard]] Result<Bytes, ManifestError> encode_manifest_payload(const Manifest& manifest);

// `artifact` names the file in framing errors (the manifest path as
// displayed). Framing failures are Format, every other failure Decode.
[[nodiscard]] Result<Manifest, ManifestError> decode_manifest_payload(std::string_view artifact,
                                                                      ByteView file);

}  // namespace qe
