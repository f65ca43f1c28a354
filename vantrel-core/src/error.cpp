/*
 * Builds error chains and reads them back as text, kind and OS number. The constructor functions
 * each make a vector of links and hand it to Error, which settles the kind at once, so later reads
 * only walk the chain. Adding context takes the chain out of the old error, puts a link in front
 * and builds a new Error, which works out the kind again.
 */
#include "error.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace vantrel {

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::DimensionMismatch: return "DimensionMismatch";
    case ErrorKind::OptionsMismatch: return "OptionsMismatch";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::NotAnIndex: return "NotAnIndex";
    case ErrorKind::IdInUse: return "IdInUse";
    case ErrorKind::Locked: return "Locked";
    case ErrorKind::ReadOnly: return "ReadOnly";
    case ErrorKind::Corrupt: return "Corrupt";
    case ErrorKind::Full: return "Full";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Other";
}

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* description = ::strerror_r(code, buffer, sizeof buffer);
  std::string text = description != nullptr ? description : "Unknown error";
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

std::string link_text(const ErrorLink& link) {
  struct Visitor {
    std::string operator()(const Raised& r) const { return r.message; }
    std::string operator()(const OsError& e) const { return os_error_text(e.code); }
    std::string operator()(const ContextMessage& c) const { return c.message; }
    std::string operator()(const PlainMessage& p) const { return p.message; }
  };
  // The visitor needs an overload for every alternative of ErrorLink; a new link type without one
  // doesn't compile.
  return std::visit(Visitor{}, link);
}

namespace {

// Two passes, so that a Raised link gives the kind even when an OS error lies outside it; a single
// loop would let the outer link win.
ErrorKind resolve_kind(const std::vector<ErrorLink>& chain) noexcept {
  for (const ErrorLink& link : chain) {
    if (const auto* r = std::get_if<Raised>(&link)) return r->kind;
  }
  for (const ErrorLink& link : chain) {
    if (std::holds_alternative<OsError>(link)) return ErrorKind::Io;
  }
  return ErrorKind::Other;
}

}  // namespace

// kind_ is computed from chain_, not from the moved-out parameter. This relies on chain_ being
// declared before kind_ in the class.
Error::Error(std::vector<ErrorLink> chain) : chain_(std::move(chain)), kind_(resolve_kind(chain_)) {
  if (chain_.empty()) panic("an error was built without any message");
}

std::string Error::text() const {
  std::string text;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i != 0) text += ": ";
    text += link_text(chain_[i]);
  }
  return text;
}

int Error::os_code() const noexcept {
  for (const ErrorLink& link : chain_) {
    if (const auto* e = std::get_if<OsError>(&link)) return e->code;
  }
  return 0;
}

Error raised(ErrorKind kind, std::string message) {
  std::vector<ErrorLink> chain;
  chain.emplace_back(Raised{kind, std::move(message)});
  return Error(std::move(chain));
}

Error os_error(int code) {
  std::vector<ErrorLink> chain;
  chain.emplace_back(OsError{code});
  return Error(std::move(chain));
}

Error os_error(int code, std::string context) {
  std::vector<ErrorLink> chain;
  chain.emplace_back(ContextMessage{std::move(context)});
  chain.emplace_back(OsError{code});
  return Error(std::move(chain));
}

Error missing(std::string message) {
  std::vector<ErrorLink> chain;
  chain.emplace_back(PlainMessage{std::move(message)});
  return Error(std::move(chain));
}

// The kind stays the same, because a ContextMessage has no say in it. Context "cannot open" over
// OS error 2 reads "cannot open: No such file or directory (os error 2)" and is still Io.
Error with_context(Error error, std::string context) {
  std::vector<ErrorLink> chain = std::move(error).into_chain();
  chain.insert(chain.begin(), ContextMessage{std::move(context)});
  return Error(std::move(chain));
}

void panic(const char* what) { throw std::logic_error(what); }

}  // namespace vantrel
