// FfiError: the (message, status code) pair that every check and conversion
// of the C frame produces and the export envelope records and returns.
// Success is the absence of an FfiError.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "qe.h"
#include "sys/error.h"
#include "sys/result.h"

namespace qe {

class FfiError final : public Error {
 public:
  FfiError(std::string message, uint32_t status) : message_(std::move(message)), status_(status) {}
  std::string message() const override { return message_; }
  const std::string& text() const { return message_; }
  std::string&& take_text() && { return std::move(message_); }
  uint32_t status() const { return status_; }

 private:
  std::string message_;
  uint32_t status_;
};

template <class T>
using FfiResult = Result<T, FfiError>;
using FfiOutcome = Result<void, FfiError>;

inline Err<FfiError> ffi_err(std::string message, uint32_t status) {
  return Err(FfiError(std::move(message), status));
}
inline Err<FfiError> invalid_argument(std::string message) {
  return ffi_err(std::move(message), QE_ERR_INVALID_ARGUMENT);
}

}  // namespace qe
