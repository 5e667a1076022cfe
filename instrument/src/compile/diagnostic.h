// Compile errors of the instrument definition language. Built on the host
// thread while an engine is prepared; never on the audio path.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "instrument/src/compile/result.h"

namespace vorn {

enum class DiagnosticKind : std::uint8_t {
  InvalidJson = 0,
  Format = 1,
  MissingField = 2,
  UnknownField = 3,
  WrongType = 4,
  OutOfRange = 5,
  Duplicate = 6,
  ExpressionSyntax = 7,
  UnknownName = 8,
  Arity = 9,
  NotFinite = 10,
  SlotLimit = 11,
  TooMany = 12,
  OverBudget = 13,
  Unsupported = 14,
  NotInverse = 15,
};

struct Diagnostic {
  std::string path;
  std::string message;
  DiagnosticKind kind;
};

// Result of a reader or compiler: the value, or the first problem met.
template <class T>
using Read = Result<T, Diagnostic>;

// One constructor in six spellings: they differ only in whether path and
// message are copied or taken over.
Diagnostic diagnostic_new(std::string_view path, std::string_view message, DiagnosticKind kind);
Diagnostic diagnostic_with_path(std::string path, std::string_view message, DiagnosticKind kind);
Diagnostic diagnostic_with_message(std::string_view path, std::string message, DiagnosticKind kind);
Diagnostic diagnostic_from_path(const std::string& path, std::string message, DiagnosticKind kind);
Diagnostic diagnostic_from_path_text(const std::string& path, std::string_view message,
                                     DiagnosticKind kind);

// The same diagnostic as Unsupported with "{old message} ({note})".
Diagnostic diagnostic_unsupported_note(Diagnostic diagnostic, std::string_view note);

// The same message and kind under a copy of another path.
Diagnostic diagnostic_with_new_path(std::string_view path, Diagnostic diagnostic);

}  // namespace vorn
