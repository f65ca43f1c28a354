// Error values of the whole index library.
//
// Every fallible operation returns Result<T>: its value or an Error. An Error
// owns a chain of links, outermost first (a context sentence over an OS error,
// or a message the library raised itself), and a kind decided once when the
// chain became an Error. Errors are move-only values; any thread may build,
// move and read them. Exceptions are reserved for internal faults (bugs),
// which the C boundary catches.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrel {

enum class ErrorKind : std::uint8_t {
  InvalidArgument = 0,
  DimensionMismatch = 1,
  OptionsMismatch = 2,
  NotFound = 3,
  NotAnIndex = 4,
  IdInUse = 5,
  Locked = 6,
  ReadOnly = 7,
  Corrupt = 8,
  Full = 9,
  Io = 10,
  Other = 11,
};

// The enumerator's name exactly as written above ("InvalidArgument" ... "Other").
std::string_view kind_name(ErrorKind kind) noexcept;

// A message the library raised itself: its kind and complete text.
struct Raised {
  ErrorKind kind;
  std::string message;
};

// An operating-system error number; displays as the system's description
// followed by " (os error N)".
struct OsError {
  int code;
};

// A sentence put over the next link, which is its cause.
struct ContextMessage {
  std::string message;
};

// A message without a kind (for instance the text for a value that was
// missing); resolves to Other unless a Raised or an OS error lies below it.
struct PlainMessage {
  std::string message;
};

using ErrorLink = std::variant<Raised, OsError, ContextMessage, PlainMessage>;

// The text of one link alone.
std::string link_text(const ErrorLink& link);

// The system's description of an errno value and its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

class Error {
 public:
  // Takes a chain (outermost first, at least one link) and decides its kind:
  // the first Raised link from the outside gives it; else any OS error makes
  // it Io; else Other.
  explicit Error(std::vector<ErrorLink> chain);

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() = default;

  ErrorKind kind() const noexcept { return kind_; }
  const std::vector<ErrorLink>& chain() const noexcept { return chain_; }

  // The chain's links joined with ": ", outermost first.
  std::string text() const;

  // The OS error number of the first OS link, or 0 when the chain holds none.
  int os_code() const noexcept;

  // Gives up the chain, to build a longer one from it.
  std::vector<ErrorLink> into_chain() && noexcept { return std::move(chain_); }

 private:
  std::vector<ErrorLink> chain_;
  ErrorKind kind_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// The house-style constructors.

// A message of the library's own, with its kind.
Error raised(ErrorKind kind, std::string message);

// An OS error passed on bare: kind Io, text "{description} (os error N)".
Error os_error(int code);

// An OS error under a context sentence: "{context}: {description} (os error N)".
Error os_error(int code, std::string context);

// A fixed message for a value that was absent; kind Other.
Error missing(std::string message);

// The same message as an unexpected value, for `return fail(...)` in functions
// returning Result<T>.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(raised(kind, std::move(message)));
}

// Puts a context sentence over an error whose outer link is an OS error (the
// only kind of link that receives context).
Error with_context(Error error, std::string context);

// Internal faults: bugs, never bad input. Thrown, and caught at the C
// boundary, which reports "Vantrel panicked: {what}".
[[noreturn]] void panic(const char* what);

}  // namespace vantrel
