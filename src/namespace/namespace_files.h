// The names of the files and directories a namespace keeps, in its root and
// in the store directories under it.
#pragma once

#include <string_view>

namespace qe {

// In the root.
inline constexpr std::string_view kRootNamespaceFileName = ".qe-namespaces";
inline constexpr std::string_view kRootNamespaceTempFileName = ".qe-namespaces.tmp";
inline constexpr std::string_view kTransactionDirectoryPrefix = ".qe-batch-";
inline constexpr std::string_view kTransactionIntentFileName = "intent.qe";

// In a store directory.
inline constexpr std::string_view kNamespaceRootMarkerFileName = ".qe-namespace-root";
inline constexpr std::string_view kPreparedMarkerFileName = ".qe-prepared";
inline constexpr std::string_view kRetiredMarkerFileName = ".qe-retired";
inline constexpr std::string_view kStagedManifestPrefix = ".qe-manifest-";
inline constexpr std::string_view kAcceptedMarkerPrefix = ".qe-accepted-";

}  // namespace qe
