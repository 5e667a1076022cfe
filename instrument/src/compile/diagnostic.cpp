/*
 * Builds Diagnostic values and derives new ones from existing ones. Strings passed by value are
 * moved in, while views and const references are copied, so a result owns its text and doesn't
 * depend on the caller's buffers. The two rewriting functions take the diagnostic by value, change
 * that copy and return it.
 */
#include "instrument/src/compile/diagnostic.h"

#include <utility>

namespace vorn {

Diagnostic diagnostic_new(std::string_view path, std::string_view message, DiagnosticKind kind) {
  return Diagnostic{std::string(path), std::string(message), kind};
}

Diagnostic diagnostic_with_path(std::string path, std::string_view message, DiagnosticKind kind) {
  return Diagnostic{std::move(path), std::string(message), kind};
}

Diagnostic diagnostic_with_message(std::string_view path, std::string message,
                                   DiagnosticKind kind) {
  return Diagnostic{std::string(path), std::move(message), kind};
}

Diagnostic diagnostic_from_path(const std::string& path, std::string message, DiagnosticKind kind) {
  return Diagnostic{path, std::move(message), kind};
}

Diagnostic diagnostic_from_path_text(const std::string& path, std::string_view message,
                                     DiagnosticKind kind) {
  return Diagnostic{path, std::string(message), kind};
}

Diagnostic diagnostic_unsupported_note(Diagnostic diagnostic, std::string_view note) {
  // The path is kept but the earlier kind is overwritten, so a caller that needs it must read it
  // first.
  diagnostic.message += " (";
  diagnostic.message += note;
  diagnostic.message += ')';
  diagnostic.kind = DiagnosticKind::Unsupported;
  return diagnostic;
}

Diagnostic diagnostic_with_new_path(std::string_view path, Diagnostic diagnostic) {
  diagnostic.path = std::string(path);
  return diagnostic;
}

}  // namespace vorn
