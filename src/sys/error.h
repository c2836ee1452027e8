// The common face of every error value in the library.
//
// Each component has its own error type (FormatError, SegmentError,
// ManifestError, StoreError, ...). They all derive from qe::Error so that the
// C boundary can print any of them and walk the cause chain, for example to
// find a format-version failure nested several levels deep.
//
// Conventions:
//  - An error type is a plain value (copyable); variants are an enum `kind`
//    plus the fields each variant carries, or a std::variant of field structs.
//  - message() renders the variant's message template; messages are lower-case
//    phrases without a final period.
//  - cause() returns the wrapped lower error, or nullptr. A wrapped error is
//    held by value, or through std::shared_ptr<const T> where the types nest.
#pragma once

#include <string>

namespace qe {

class Error {
 public:
  virtual ~Error() = default;
  virtual std::string message() const = 0;
  virtual const Error* cause() const { return nullptr; }
};

}  // namespace qe
