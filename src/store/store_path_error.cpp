/*
 * Builds the store path failures by kind and renders each as one line of text. The not-a-directory
 * and I/O builders start from the missing one, which stores the path, and then replace its kind.
 */
#include "store/store_path_error.h"

namespace qe {

StorePathError StorePathError::missing(std::string path) {
  StorePathError e;
  e.kind = Kind::Missing;
  e.path = std::move(path);
  return e;
}
StorePathError StorePathError::not_directory(std::string path) {
  StorePathError e = missing(std::move(path));
  e.kind = Kind::NotDirectory;
  return e;
}
StorePathError StorePathError::io(std::string path, std::shared_ptr<const Error> source) {
  StorePathError e = missing(std::move(path));
  e.kind = Kind::Io;
  e.source = std::move(source);
  return e;
}
StorePathError StorePathError::verify_tokenizer(std::string detail) {
  StorePathError e;
  e.kind = Kind::VerifyTokenizer;
  e.detail = std::move(detail);
  return e;
}

std::string StorePathError::message() const {
  switch (kind) {
    case Kind::Missing:
      return "store path " + path + " does not exist";
    case Kind::NotDirectory:
      return "store path " + path + " is not a directory";
    case Kind::Io:
      // The cause may be null; the text then ends after the colon, as in "store I/O /data: ".
      return "store I/O " + path + ": " + (source ? source->message() : std::string());
    case Kind::VerifyTokenizer:
      return "verify tokenizer: " + detail;
  }
  return "store path error";
}

}  // namespace qe
