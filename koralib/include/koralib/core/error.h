// Every failure of the library derives from KoraError, so a caller can catch the library's
// failures as one kind. Messages are the system's own texts where it defines them.
#pragma once

#include <stdexcept>
#include <string>

namespace koralib {

class KoraError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A missing map member, section or key (the message names it).
class KeyError : public KoraError {
 public:
  using KoraError::KoraError;
};

// A value of the wrong kind.
class TypeError : public KoraError {
 public:
  using KoraError::KoraError;
};

// Text that cannot be converted to the number asked for.
class ValueError : public KoraError {
 public:
  using KoraError::KoraError;
};

// A file that cannot be opened, read or written.
class IoError : public KoraError {
 public:
  using KoraError::KoraError;
};

// Data in a file that does not follow its format; the message names the file and where.
class FormatError : public KoraError {
 public:
  using KoraError::KoraError;
};

}  // namespace koralib
